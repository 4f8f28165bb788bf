// Whole-compile throughput: `compile_source` followed by `to_canonical_json`,
// the path a Python `compile()` call runs inside the core. Three inputs:
//
//   plain    generated Markdown prose (headings, paragraphs, lists, code
//            fences) with eight interpolations, 1 MB and 10 MB;
//   medium   the ~4 KB support prompt of bench/templates (frontmatter,
//            interpolations, @if/@else, @for over ten records, two @define
//            helpers), once per compile;
//   mediumx  the same prompt with its body repeated to 1 MB and 10 MB.
//
// Time per byte at 10 MB should match 1 MB: every stage is linear.
//
// `bench_compile --peak plain|mediumx` runs one 10 MB compile instead and
// prints the growth of the peak resident set over the source size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "lib.hpp"

#ifndef ZUV_BENCH_TEMPLATES
#error "ZUV_BENCH_TEMPLATES must name the bench/templates directory"
#endif

namespace {

using namespace zuv;

constexpr std::size_t MB = 1'000'000;

std::string read_template(std::string_view name) {
    const std::string path = std::string(ZUV_BENCH_TEMPLATES) + "/" + std::string(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Deterministic prose of about `target` bytes with eight interpolations, in
// the shape of the Python benchmark's plain Markdown.
std::string plain_markdown(std::size_t target) {
    static constexpr std::string_view WORDS[] = {
        "the",     "order",   "customer",  "delivery",      "return",    "refund",  "policy",
        "carrier", "parcel",  "warehouse", "answer",        "colleague", "kitchen", "appliance",
        "kettle",  "pan",     "linen",     "towel",         "invoice",   "address", "payment",
        "method",  "support", "request",   "investigation", "friendly",  "short",   "precise"};
    static constexpr std::string_view SLOTS[] = {"{{ customer.name }}", "{{ ticket_id }}",
                                                 "{{ customer.language }}", "{{ sla_hours }}"};
    std::uint32_t seed = 12345;
    std::string out;
    out.reserve(target + 4096);
    std::size_t section = 0;
    std::size_t slots_left = 8;
    std::size_t next_slot_at = target / 9;
    while (out.size() < target) {
        out += "## Section " + std::to_string(++section) + ": notes on handling requests\n\n";
        for (int para = 0; para < 4; ++para) {
            for (int word = 0; word < 60; ++word) {
                seed = (seed * 1103515245u + 12345u) & 0x7FFFFFFFu;
                out += WORDS[seed % std::size(WORDS)];
                out += (word % 15 == 14) ? '\n' : ' ';
            }
            out += '\n';
            if (para == 1) out += "- check the order number first\n- then the delivery status\n\n";
        }
        if (section % 7 == 0) out += "```text\nstatus: delivered | shipped | delayed\n```\n\n";
        if (slots_left > 0 && out.size() >= next_slot_at) {
            out += "Ticket owner: ";
            out += SLOTS[slots_left % std::size(SLOTS)];
            out += ".\n\n";
            --slots_left;
            next_slot_at += target / 9;
        }
    }
    return out;
}

// The medium prompt with its body repeated to about `target` bytes (0: once).
std::string medium(std::size_t target) {
    const std::string head = read_template("medium.head.zuv");
    const std::string body = read_template("medium.body.zuv");
    std::string out = head + body;
    while (out.size() + body.size() <= target) out += body;
    return out;
}

Value object(std::vector<ObjectEntry> entries) {
    return Value::object(ValueObject(std::move(entries)));
}

const ValueObject& medium_vars() {
    static const ValueObject vars = [] {
        struct Item {
            const char* name;
            double price;
            const char* status;
        };
        static constexpr Item ITEMS[] = {{"Cast iron pan 28 cm", 49.9, "delivered"},
                                         {"Linen tea towels, set of 3", 18.5, "delivered"},
                                         {"Enamel casserole 4 l", 89.99, "shipped"},
                                         {"Chef's knife 20 cm", 64.25, "processing"},
                                         {"Espresso machine", 249.99, "delayed"},
                                         {"Bamboo cutting board", 22.49, "delivered"},
                                         {"Cotton apron", 15.75, "returned"},
                                         {"Stand mixer bowl", 39.95, "shipped"},
                                         {"Glass storage jars, set of 6", 27.3, "delivered"},
                                         {"Kettle 1.7 l", 54.6, "processing"}};
        ValueArray orders;
        int index = 0;
        for (const Item& item : ITEMS) {
            orders.push_back(object({{"id", Value::string("NW-" + std::to_string(48210 + index))},
                                     {"item", Value::string(item.name)},
                                     {"qty", Value::number(index % 3 + 1)},
                                     {"price", Value::number(item.price)},
                                     {"status", Value::string(item.status)}}));
            ++index;
        }
        return ValueObject(std::vector<ObjectEntry>{
            {"customer", object({{"name", Value::string("Jordan Lee")},
                                 {"tier", Value::string("gold")},
                                 {"vip", Value::boolean(true)},
                                 {"since", Value::string("2019-03-14")},
                                 {"language", Value::string("English")},
                                 {"open_tickets", Value::number(2)}})},
            {"orders", Value::array(std::move(orders))},
            {"sla_hours", Value::number(4)},
            {"ticket_id", Value::string("T-99120")},
            {"request", Value::string("Where is my espresso machine, and can I still cancel?")}});
    }();
    return vars;
}

// One compile and its JSON; the JSON size, or 0 on an error.
std::size_t compile_once(const std::string& source, bool source_map) {
    CompileOptions options;
    options.source_map = source_map;
    Warnings warnings;
    auto output = compile_source(source, ZUV_BENCH_TEMPLATES, medium_vars(), options, warnings);
    if (!output) {
        std::fprintf(stderr, "compile failed: %s\n", output.error().detail.c_str());
        return 0;
    }
    const std::string json = to_canonical_json(*output);
    benchmark::DoNotOptimize(json.data());
    return json.size();
}

const std::string& source_of(std::string_view kind, std::size_t bytes) {
    static std::vector<std::pair<std::string, std::string>> cache;
    const std::string name = std::string(kind) + std::to_string(bytes);
    for (const auto& [key, text] : cache) {
        if (key == name) return text;
    }
    cache.emplace_back(name, kind == "plain" ? plain_markdown(bytes) : medium(bytes));
    return cache.back().second;
}

void run(benchmark::State& state, std::string_view kind, bool source_map) {
    const std::string& source = source_of(kind, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        if (compile_once(source, source_map) == 0) state.SkipWithError("compile failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
    state.counters["ns_per_byte"] = benchmark::Counter(
        static_cast<double>(source.size()) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CompilePlain(benchmark::State& state) {
    run(state, "plain", false);
}
void BM_CompileMediumRepeated(benchmark::State& state) {
    run(state, "medium", false);
}
void BM_CompileMedium(benchmark::State& state) {
    run(state, "medium", false);
}
void BM_CompilePlainWithMap(benchmark::State& state) {
    run(state, "plain", true);
}

BENCHMARK(BM_CompileMedium)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompilePlain)->Arg(1 * MB)->Arg(10 * MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileMediumRepeated)->Arg(1 * MB)->Arg(10 * MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompilePlainWithMap)->Arg(1 * MB)->Unit(benchmark::kMillisecond);

// A /proc/self/status field in bytes, or -1.
long status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::atol(line.c_str() + field.size() + 1) * 1024;
        }
    }
    return -1;
}

// One 10 MB compile; the growth of the peak RSS over the source size. The
// peak is restarted from the current RSS first, so that building the input
// does not hide part of the compile's own peak.
int peak(std::string_view kind) {
    const std::string& source = source_of(kind == "plain" ? "plain" : "medium", 10 * MB);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_bytes("VmRSS");
    const std::size_t json = compile_once(source, false);
    const long after = status_bytes("VmHWM");
    const double growth = static_cast<double>(after - before);
    std::printf("%s: source %zu bytes, json %zu bytes, peak RSS growth %.1f MB = %.2fx source\n",
                std::string(kind).c_str(), source.size(), json, growth / 1e6,
                growth / static_cast<double>(source.size()));
    return json == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) return peak(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
