// The JSON map on a typical request of 20 pairs: parsing the request text,
// and serialising a map of that size into the Base64 reply text.
#include "Json.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

// The keys and value sizes a signing request carries: function, session,
// certificate, data to sign and the flags around them.
std::string typicalRequest() {
  const std::string certificate(1200, 'M');
  const std::string data(256, 'd');
  std::string json = R"({"FunctionName":"QUIB_SignData","SessionId":"3","TessivaneFunctionIndex":"17",)"
                     R"("minServerVersion":"1.0.0.12","minLibVersion":"1.0.0.8","LibDir":"ULV",)"
                     R"("ComName":"ULVZKQUIBCryptQVX","AdapterJsonKeyCheck":"true",)"
                     R"("strCert":")" + certificate + R"(","strData":")" + data + R"(",)"
                     R"("strData_TessivaneBase64Flag":"false","strPIN":"123456","lFlag":"0",)"
                     R"("strAlg":"SHA256","strPath":"C:*temp*in.txt","strPath_TessivaneFlag":"true",)"
                     R"("strFilter":"","bDetached":"true","strDesc":"say \"hi\"","topui":"1"})";
  return json;
}

void parseRequest(benchmark::State& state) {
  const std::string request = typicalRequest();
  for (auto _ : state) {
    JsonMapPtr map(parseJsonMap(request.c_str()));
    benchmark::DoNotOptimize(map.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size()));
}
BENCHMARK(parseRequest);

void serialiseMap(benchmark::State& state) {
  JsonMapPtr map(parseJsonMap(typicalRequest().c_str()));
  if (!map || map->count != 20) {
    state.SkipWithError("the request does not parse into 20 pairs");
    return;
  }
  for (auto _ : state) {
    char* text = jsonMapToText(map.get());
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
}
BENCHMARK(serialiseMap);

}  // namespace

BENCHMARK_MAIN();
