// ExpatXMLParser::parse of a 1 MiB document of many small elements into an
// XMLDocument, against pugixml parsing the same text into its own DOM. Two
// more runs show where the time goes: expat alone with no handlers, and
// expat with handlers that only count (the callbacks' own cost), so that
// the share of building the tree is the rest. Ratios print at the end.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <pugixml.hpp>
#include <string>

#include "bench/support/BenchRatio.h"
#include "nubix/debug/Log.h"
#include "nubix/xml/ExpatXMLParser.h"

using namespace nubix;

namespace {

// About 1 MiB: elements of three attributes, some with text, some with a
// child, in a root.
const std::string& document() {
  static std::string doc;
  if (!doc.empty()) return doc;
  doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<log>\n";
  for (int i = 0; doc.size() < (1u << 20) - 64; ++i) {
    char line[160];
    if (i % 3 == 0) {
      snprintf(line, sizeof(line), "  <item id=\"%d\" kind=\"k%d\" ok=\"true\">text %d</item>\n", i,
               i % 7, i);
    } else if (i % 3 == 1) {
      snprintf(line, sizeof(line), "  <item id=\"%d\" kind=\"a&amp;b\" ok=\"false\"/>\n", i);
    } else {
      snprintf(line, sizeof(line), "  <item id=\"%d\" kind=\"k\" ok=\"x\"><sub v=\"%d\"/></item>\n",
               i, i);
    }
    doc += line;
  }
  doc += "</log>\n";
  return doc;
}

void BM_ExpatXMLParser(benchmark::State& state) {
  const std::string& doc = document();
  ExpatXMLParser p("/bench/xml");
  for (auto _ : state) {
    XMLDocument d;
    if (!p.parse(&d, doc)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(d.root());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ExpatXMLParser)->Unit(benchmark::kMillisecond);

void BM_Pugixml(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    pugi::xml_document d;
    if (!d.load_buffer(doc.data(), doc.size())) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(d.first_child());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_Pugixml)->Unit(benchmark::kMillisecond);

void BM_ExpatNoHandlers(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate(nullptr);
    if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) != XML_STATUS_OK) {
      state.SkipWithError("parse failed");
    }
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ExpatNoHandlers)->Unit(benchmark::kMillisecond);

struct Counts {
  long elements = 0;
  long attrs = 0;
  long text = 0;
};

void BM_ExpatCountingHandlers(benchmark::State& state) {
  const std::string& doc = document();
  Counts c;
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &c);
    XML_SetElementHandler(
        p,
        [](void* d, const char*, const char** attr) {
          Counts* c = static_cast<Counts*>(d);
          ++c->elements;
          for (; attr[0] != nullptr; attr += 2) ++c->attrs;
        },
        [](void*, const char*) {});
    XML_SetCharacterDataHandler(
        p, [](void* d, const XML_Char*, int len) { static_cast<Counts*>(d)->text += len; });
    if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) != XML_STATUS_OK) {
      state.SkipWithError("parse failed");
    }
    XML_ParserFree(p);
  }
  benchmark::DoNotOptimize(c.elements);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ExpatCountingHandlers)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Log::init("/dev/null", LOG_WARN, "", "");
  benchmark::Initialize(&argc, argv);
  // The best of the repetitions, in CPU time.
  bench::RatioCollector rep(bench::PICK_BEST);
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  printf("document: %zu bytes\n", document().size());
  rep.ratio("ExpatXMLParser::parse vs pugixml (goal <= 3)", "BM_ExpatXMLParser", "BM_Pugixml");
  rep.ratio("expat alone vs pugixml", "BM_ExpatNoHandlers", "BM_Pugixml");
  rep.ratio("expat with counting handlers vs pugixml", "BM_ExpatCountingHandlers",
            "BM_Pugixml");
  return 0;
}
