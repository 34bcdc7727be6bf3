// Google Benchmark of the template engine: a sources page of 200 rows
// (links, attributes, a range over records, a script value and the rows
// written into a script as JSON). The goal: well under a millisecond.
#include <benchmark/benchmark.h>

#include "tmpl/funcs.h"
#include "tmpl/tmpl.h"

namespace {

// The keys given to v are the names the template reads (.name, .last, .nwarn, .ncrit, .down), not
// the member names.
struct Row {
  std::string Name;
  std::uint64_t Last = 0;
  std::uint64_t Warn = 0;
  std::uint64_t Crit = 0;
  bool Down = false;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("last", s.Last);
    v("nwarn", s.Warn);
    v("ncrit", s.Crit);
    v("down", s.Down);
  }
};

const char* kPage = R"(<!DOCTYPE html>
<html><head><title>{{.headTitle}} - Korvane {{.version}}</title></head>
<body>
<ul class="sidebar">{{range .sidebar}}<li class="{{if .Selected}}active{{end}}"><a href="{{.Link}}"><em class="{{.Icon}}"></em>{{.Title}}</a></li>{{end}}</ul>
<h1>{{.pageTitle}}</h1>
<table>
{{- range .servers}}
<tr class="{{if .down}}down{{else}}up{{end}}"><td><a href="/source/{{.name}}" title="{{.name}}">{{.name}}</a></td><td data-last="{{.last}}">{{.last}}</td><td>{{if gt .nwarn 0}}{{.nwarn}}{{end}}</td><td>{{if gt .ncrit 0}}{{.ncrit}}{{end}}</td></tr>
{{- end}}
</table>
<script>
var dashConfig = {{.dashConfig}};
var servers = {{.servers}};
</script>
</body></html>
)";

tmpl::Value pageData() {
  std::vector<Row> rows;
  // Row i gets Last = 1550000000 + i, Warn = i % 3, Crit = 1 when i is a multiple of 7, and Down
  // when i is a multiple of 11. For example, i = 14 gives Warn 2, Crit 1, not down, and i = 0
  // gives Warn 0, Crit 1, down.
  for (int i = 0; i < 200; ++i) {
    rows.push_back({"server-" + std::to_string(i) + ".example.com", 1550000000u + i, static_cast<std::uint64_t>(i % 3),
                    static_cast<std::uint64_t>(i % 7 == 0), i % 11 == 0});
  }
  std::vector<tmpl::Value> sidebar;
  for (int i = 0; i < 11; ++i) {
    tmpl::Map e;
    e["Title"] = tmpl::Value::Text("Entry " + std::to_string(i));
    e["Link"] = tmpl::Value::Text("/page" + std::to_string(i));
    e["Icon"] = tmpl::Value::Text("icon-grid");
    // Only entry 1 is selected, so exactly one sidebar item renders with class "active".
    e["Selected"] = tmpl::Value::Bool(i == 1);
    sidebar.push_back(tmpl::Value::MakeMap(std::move(e)));
  }
  tmpl::Map page;
  page["headTitle"] = tmpl::Value::Text("Sources");
  page["version"] = tmpl::Value::Text("1.12.1");
  page["pageTitle"] = tmpl::Value::Html("<a href=\"/sources\" class=\"cf-hl\">Sources</a>");
  page["dashConfig"] = tmpl::Value::Script("{\"id\":1,\"name\":\"x\",\"type\":0}");
  page["sidebar"] = tmpl::Value::MakeList(std::move(sidebar));
  page["servers"] = tmpl::From(rows);
  return tmpl::Value::MakeMap(std::move(page));
}

void BM_RenderSourcesPage200Rows(benchmark::State& state) {
  tmpl::Builder b;
  b.Func("join", 2, tmpl::Join);
  // Parse and Render return an error value that tests true on failure, so a true result skips the
  // benchmark.
  if (b.Parse("sources.html", kPage)) state.SkipWithError("parse failed");
  auto set = b.Build();
  // The data is built once, outside the timed loop, so only rendering is measured.
  tmpl::Value data = pageData();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh string for each iteration makes every render start from empty. bytes keeps the size
    // of the last page for the page_bytes counter.
    std::string out;
    if (set->Render("sources.html", data, &out)) state.SkipWithError("render failed");
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderSourcesPage200Rows)->Unit(benchmark::kMicrosecond);

// The same page written to a reply in chunks, as the web server does.
void BM_RenderSourcesPage200RowsToSink(benchmark::State& state) {
  tmpl::Builder b;
  if (b.Parse("sources.html", kPage)) state.SkipWithError("parse failed");
  auto set = b.Build();
  tmpl::Value data = pageData();
  std::size_t bytes = 0;
  // The sink returns an empty error to accept each chunk. bytes adds up over every iteration, so
  // it ends as a running total rather than one page's size.
  tmpl::Sink sink = [&](std::string_view s) -> util::Error {
    bytes += s.size();
    return {};
  };
  for (auto _ : state) {
    if (set->Render("sources.html", data, sink)) state.SkipWithError("render failed");
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_RenderSourcesPage200RowsToSink)->Unit(benchmark::kMicrosecond);

// Building the page data from records counts too: a handler does it per request.
void BM_BuildPageData200Rows(benchmark::State& state) {
  // DoNotOptimize keeps the built value so its construction is not dropped from the timing.
  for (auto _ : state) benchmark::DoNotOptimize(pageData());
}
BENCHMARK(BM_BuildPageData200Rows)->Unit(benchmark::kMicrosecond);

void BM_ParsePage(benchmark::State& state) {
  for (auto _ : state) {
    // A new Builder for each iteration makes every Parse start empty, and the builder's
    // construction is timed along with it.
    tmpl::Builder b;
    benchmark::DoNotOptimize(b.Parse("sources.html", kPage));
  }
}
BENCHMARK(BM_ParsePage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
