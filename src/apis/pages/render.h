// Page rendering of the web UI server: the page template set (PageTemplates,
// one per web layer, in its context) loaded from the template directory at
// start (and, in debug mode, rebuilt before every page), the common page data
// every page receives (version, alert counters, the sidebar with its badges)
// and the rendering of a page or of the error page straight into the reply.
// PageTemplates::Load runs on the main thread in WebLayer::Start before any
// route exists; everything else runs on connection threads, any number at
// once: each page builds its own RenderData, renders take the current set
// under the template lock and keep it to the end, and a rebuild swaps a
// complete new set in one step.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apis/web/web_state.h"
#include "httpd/types.h"
#include "tmpl/tmpl.h"
#include "util/error.h"

namespace apis {

// The template directory WebLayer::Start loads, relative to the working directory.
inline constexpr const char* kTemplateDir = "../../usr/share/korvane/templates";

// The HTML between the links of a page title.
inline constexpr std::string_view kBreadcrumbSep =
    " &nbsp; <em class=\"ionicons ion-chevron-right\" style=\"vertical-align: baseline\"> </em> &nbsp; ";

// The page template set of one web layer.
class PageTemplates {
 public:
  // Keeps dir as the template directory and builds the page template set from
  // every file under it; the first loading error is logged and returned (the
  // templates loaded before it are kept).
  util::Error Load(const std::string& dir);
  // Rebuilds the set from the template directory (debug mode, before a page);
  // a loading error has been logged and is otherwise dropped.
  void Reload();
  // The current set; never null.
  std::shared_ptr<const tmpl::Set> Current() const;

 private:
  // Builds a new set from dir and makes it current; the first error.
  util::Error Rebuild(const std::string& dir);

  std::mutex rebuildMu_;      // serialises rebuilds
  std::string dir_;           // guarded by rebuildMu_; written by Load
  tmpl::CurrentSet current_;  // swapped under its own lock
};

// The data of one page: a map from key to value.
class RenderData {
 public:
  // Fills the common keys with sidebar entry selected marked (-1: none).
  void Init(const WebContext& web, int selected);

  void Set(const std::string& key, tmpl::Value v) { m_[key] = std::move(v); }
  bool Has(const std::string& key) const { return m_.count(key) > 0; }
  const tmpl::Map& Members() const { return m_; }

 private:
  tmpl::Map m_;
};

// Renders the named template with the data into the reply (status 200). A
// failure is logged; what was written stays, nothing more is written.
void Render(const WebContext& web, httpd::ResponseWriter& w, const std::string& name, const RenderData& data);
// The error page "500.html", without any data, status 200.
void Render500(const WebContext& web, httpd::ResponseWriter& w);

// Whether the stored notification rule book has at least one enabled rule.
bool AtLeastOneNotif(const WebContext& web);

// HTML text of s: & < > ' " escaped.
std::string HtmlEscape(std::string_view s);
// One path segment of a link: every byte but A-Z a-z 0-9 - . _ ~
// percent-encoded, as the template engine encodes a value in a link.
std::string PathSegment(std::string_view s);

}  // namespace apis
