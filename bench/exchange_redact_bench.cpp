// Redacting a captured FGIS reply for the exchange record, beside its
// baseline: parsing the same bytes and encoding them compactly. And building
// a flat JSON object member by member, whose time per member should not grow
// with the object.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "quillon/exchange_capture_redact.hpp"
#include "quillon/message.hpp"

namespace {

using namespace veltrin;
using namespace veltrin::quillon;

constexpr std::size_t kReplySize = 524288;

// A list reply of the kind FGIS sends for staff and instrument lists: rows of
// a few dozen member names, Russian texts, dates, numbers, identifiers, a
// few private members, filled up to just under 512 KiB.
std::string FGISListReply() {
  std::string rows;
  std::string out;
  for (int i = 0;; ++i) {
    std::string row = fmt::format(
        R"j({{"id":{},"regNumber":"RA.RU.{:06d}","name":"Весы неавтоматического действия ВН-{}",)j"
        R"j("fullName":"Весы неавтоматического действия, модификация {} (лабораторный комплект)",)j"
        R"j("status":{{"code":"ACTIVE","title":"Действует"}},"manufacturer":"ООО \"Точприбор\"",)j"
        R"j("serialNumber":"SN-{:08d}","typeNumber":"{}-{:02d}","verificationDate":"2024-0{}-1{}",)j"
        R"j("validUntil":"2025-0{}-1{}T00:00:00+03:00","price":{}.{:02d},"count":{},)j"
        R"j("address":"г. Москва, ул. Лесная, д. {}","phone":"+7 495 {:07d}",)j"
        R"j("employee":{{"id":{},"fio":"Иванов Иван Иванович","position":"Инженер-метролог","inn":"77{:08d}"}},)j"
        R"j("tags":["поверка","калибровка","{}"],"comment":"Проверено {} раз, замечаний нет.",)j"
        R"j("url":"/api/v1/instruments/{}","active":{},"note":null}})j",
        100000 + i, i, i % 500, i % 17, i, 10000 + i % 9000, i % 100, 1 + i % 9, i % 10, 1 + i % 9, i % 10,
        1000 + i % 5000, i % 100, i % 40, i % 200, 1000000 + i, 500 + i % 300, 10000000 + i, i % 2 ? "СИ" : "ИО",
        i % 12, i, i % 3 ? "true" : "false");
    const std::size_t next = rows.size() + row.size() + 1;
    if (next + 64 > kReplySize) break;
    if (!rows.empty()) rows += ',';
    rows += row;
  }
  out = R"j({"total":)j" + std::to_string(rows.size()) + R"j(,"items":[)j" + rows + "]}";
  return out;
}

// A flat object of 9,600 members, just under 512 KiB.
std::string FlatObjectReply() {
  std::string out = "{";
  for (int i = 0; i < 9600; ++i) {
    if (i) out += ',';
    out += fmt::format(R"j("field{:04d}":"значение {:04d}, текст")j", i, i);
  }
  out += "}";
  if (out.size() > kReplySize) std::abort();
  return out;
}

exchangeResponsePrefix Prefix(const std::string& body) {
  exchangeResponsePrefix p;
  p.contentLength = static_cast<int64_t>(body.size());
  p.Read(body);
  p.eof = true;
  return p;
}

// The session's credentials and private query values of one request, each
// giving three variants to the replacer.
exchangeRedactor Redactor(int secrets) {
  std::vector<std::string> credentials;
  for (int i = 0; i < secrets; ++i) credentials.push_back(fmt::format("tok{:02d}-Zq8vR3mW+x/{}", i, i * 7919));
  return newExchangeRedactor(credentials, {});
}

void BM_ParseAndEncode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto v = decodeJSON(body);
    std::string out = json::Encode(*v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_RedactReply(benchmark::State& state, const std::string& body) {
  const exchangeRedactor r = Redactor(static_cast<int>(state.range(0)));
  const exchangeResponsePrefix prefix = Prefix(body);
  std::size_t text = 0;
  for (auto _ : state) {
    auto got = r.responseBody(prefix, "application/json");
    text = got.text.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["text_bytes"] = static_cast<double>(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

const std::string& ListReply() {
  static const std::string s = FGISListReply();
  return s;
}
const std::string& FlatReply() {
  static const std::string s = FlatObjectReply();
  return s;
}

void BM_ListParseAndEncode(benchmark::State& state) { BM_ParseAndEncode(state, ListReply()); }
void BM_ListParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decodeJSON(ListReply()));
}
BENCHMARK(BM_ListParse)->Unit(benchmark::kMillisecond);
void BM_ListRedact(benchmark::State& state) { BM_RedactReply(state, ListReply()); }
void BM_FlatParseAndEncode(benchmark::State& state) { BM_ParseAndEncode(state, FlatReply()); }
void BM_FlatRedact(benchmark::State& state) { BM_RedactReply(state, FlatReply()); }

BENCHMARK(BM_ListParseAndEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRedact)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatParseAndEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatRedact)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond);

// Building a flat object by Set; the counter is the time per member.
void BM_ObjectSet(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) names.push_back(fmt::format("member{}", i));
  for (auto _ : state) {
    json::Object o;
    for (const auto& name : names) o.Set(name, json::Value(1));
    benchmark::DoNotOptimize(o.Find(names.front()));
  }
  state.counters["per_member"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ObjectSet)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Looking up every member of such an object by name.
void BM_ObjectFind(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> names;
  json::Object o;
  for (std::size_t i = 0; i < n; ++i) {
    names.push_back(fmt::format("member{}", i));
    o.Set(names.back(), json::Value(1));
  }
  for (auto _ : state) {
    for (const auto& name : names) benchmark::DoNotOptimize(o.Find(name));
  }
  state.counters["per_member"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ObjectFind)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
