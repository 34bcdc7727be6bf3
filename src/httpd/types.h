// The request and reply types shared by the HTTP server, the router and every
// handler. A Request is built by the connection thread that read it and
// handed, with its ResponseWriter, to exactly one handler on that same
// thread; neither is shared between threads.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace httpd {

// Header fields with case-insensitive names, kept in insertion order.
class Headers {
 public:
  // The first value of name, or the empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name by one field.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string target;    // the request target as received
  std::string path;      // percent-decoded path of the target
  std::string rawPath;   // the path of the target as received (still percent-encoded)
  std::string rawQuery;  // the query of the target, still encoded, without '?'
  Headers headers;
  std::string body;
  // Why the body could not be read ("http: request body too large", "http:
  // malformed request body: bad chunk"); the
  // body is then empty and the connection closes after the reply. A handler
  // that reads the body answers it as a failure to read the request.
  std::string bodyError;
  std::string remoteAddr;                    // "host:port" of the peer
  std::map<std::string, std::string> vars;  // path variables filled by the router
  bool admitted = false;                     // the route's admission passed (Router::Admit)
};

struct WriteResult {
  std::size_t written = 0;
  util::Error err;
};

// Where a handler writes its reply. WriteHeader sends the status once (later
// calls are ignored); the first Write sends status 200 when no status was set.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual WriteResult Write(std::string_view data) = 0;
  // The body cannot be written whole (its source ended before the length the
  // reply promised): the reply goes out as far as it was written and is left
  // incomplete as the client sees it (short of its length, a chunked or
  // compressed body without its end), and the connection closes after it,
  // so that the client never takes what follows for the rest of this body.
  // Nothing changes for a reply that has no body (HEAD, 304). Later writes
  // are not sent.
  virtual void CutShort() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Looks at a request before its body is read: the request holds everything
// but the body. True lets the server read the body and run the handler;
// false means the admission has written the reply itself (a refusal): the
// body is then never read, only discarded, and the handler does not run.
using Admission = std::function<bool(ResponseWriter&, Request&)>;

// A plain-text error reply: "<text>\n" with the text content type and nosniff.
void HttpError(ResponseWriter& w, std::string_view text, int status);
void NotFound(ResponseWriter& w, Request& r);

// False for the statuses whose replies carry no body (1xx, 204, 304).
bool BodyAllowed(int status);

// A time as HTTP writes it: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpTime(std::time_t t);

// The content type guessed from the first bytes of a body without one.
std::string DetectContentType(std::string_view data);

}  // namespace httpd
