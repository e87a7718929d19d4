// The core without an interpreter: a request described by plain values goes
// through the core's request rules (every check, in its order, and the number
// of hops), the graph store names the last listing of each type, and a sampler
// built from plain views samples a two-type graph in both modes, the lists it
// leaves for the result checked against values worked out by hand, and a
// table of string keys is built and joined against. Exits 0 when everything
// matches.
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sampler/neighbor_sampler.hpp"
#include "sampling/frontier_group.hpp"
#include "sampling/sample_request.hpp"
#include "strings/string_key_table.hpp"

namespace {

using namespace sorvane;

// tests/core/test_frontier_groups.py places its failing nodes mid-group by these
// sizes; change its GROUP_SIZE with them.
static_assert(group_size == 128, "update GROUP_SIZE in test_frontier_groups.py");
static_assert(random_group_size == 32, "update GROUP_SIZE in test_frontier_groups.py");

// No Python: window rows come from a table, and nothing interrupts.
class TableHooks final : public CallHooks {
public:
    explicit TableHooks(std::vector<WindowOffsets> rows) : rows_(std::move(rows)) {}
    WindowOffsets window_offsets(size_t, uint64_t hop) override { return rows_.at(hop); }
    void check_interrupt() override {}

private:
    std::vector<WindowOffsets> rows_;
};

// A missing key, as a dictionary look-up reports it.
class MissingKey : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// What one entry of edge_types says in a request: named by num_neighbors (its
// fan-outs), by sampling_time_offsets (its window table's shape), both or neither.
struct EdgeTypeValues {
    std::optional<std::vector<int64_t>> fanouts = std::nullopt;
    std::optional<WindowTableShape> window = std::nullopt;
};

// A request as plain values, which records every question the rules ask.
class PlainRequest final : public RequestSource {
public:
    std::vector<EdgeTypeValues> edge_types;
    std::vector<int64_t> seeds{0};
    std::vector<int64_t> seed_times{15};
    std::vector<std::string> asked;

    bool in_num_neighbors(size_t i) override {
        ask("num_neighbors?", i);
        return edge_types.at(i).fanouts.has_value();
    }
    bool in_sampling_time_offsets(size_t i) override {
        ask("sampling_time_offsets?", i);
        return edge_types.at(i).window.has_value();
    }
    Int64View fanouts(size_t i) override {
        ask("fanouts", i);
        const std::vector<int64_t>& values = edge_types.at(i).fanouts.value();
        return {values.data(), static_cast<int64_t>(values.size())};
    }
    WindowTableShape window_table_shape(size_t i) override {
        ask("window", i);
        if (!edge_types.at(i).window) {
            throw MissingKey(std::to_string(i));
        }
        return *edge_types.at(i).window;
    }
    SeedArrays seed_arrays() override {
        asked.emplace_back("seeds");
        return {.seeds = {seeds.data(), static_cast<int64_t>(seeds.size())},
                .seed_times = {seed_times.data(), static_cast<int64_t>(seed_times.size())}};
    }

    SampleRequest resolve(const GraphStore& graph, const std::string& entity_table = "user") {
        const RequestOutline outline{.entity_table = entity_table,
                                     .seed_count = static_cast<int64_t>(seeds.size()),
                                     .seed_time_count = static_cast<int64_t>(seed_times.size())};
        return resolve_request(graph, outline, *this);
    }

private:
    void ask(const char* what, size_t i) { asked.push_back(what + (" " + std::to_string(i))); }
};

std::vector<int64_t> values(const Int64List& list) {
    return {list.values().begin(), list.values().end()};
}

int failures = 0;

void expect(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "core_check: %s\n", what.c_str());
        ++failures;
    }
}

// `run` must fail with a std::runtime_error whose message is `message`.
void expect_refused(const std::function<void()>& run, const std::string& message,
                    const std::string& what) {
    try {
        run();
        expect(false, what + ": not refused");
    } catch (const std::runtime_error& error) {
        expect(error.what() == message, what + ": got \"" + error.what() + "\"");
    }
}

// Resolving `plain` must fail in the window look-up of edge type `key`.
void expect_missing_key(PlainRequest& plain, const GraphStore& graph, const std::string& key) {
    try {
        plain.resolve(graph);
        expect(false, "neither: not refused");
    } catch (const MissingKey& error) {
        expect(error.what() == key, "neither: the look-up of edge type " + key);
    }
}

using Asked = std::vector<std::string>;

const std::vector<int64_t> three_hops{5, 5, 5};
constexpr WindowTableShape two_rows{.rows = 2, .columns = 2};
const std::string both_message =
    "'sampling_time_offsets' and 'num_neighbors' may not contain the same edge type. "
    "'user__buys__item' appears in both.";

// user__buys__item (edge type 0) finds users, which have timestamps, and
// item__rev_buys__user (edge type 1) finds items, which have none.
void check_request_rules(const GraphStore& graph, const GraphStore& untimed) {
    {  // Modes and hops: the longest fan-out array or window table.
        PlainRequest plain;
        plain.edge_types = {{.window = two_rows}, {.fanouts = three_hops}};
        const SampleRequest request = plain.resolve(graph);
        expect(request.num_hops == 3, "three hops from the longest fan-outs");
        expect(!request.edge_types[0].fanout_mode && request.edge_types[1].fanout_mode, "modes");
        expect(request.edge_types[1].fanouts.size() == 3, "the fan-outs' view");
        expect(
            request.entity_type == 0 && request.seeds.size() == 1 && request.seed_times.size() == 1,
            "entity table and seeds");
        expect(plain.asked == Asked{"num_neighbors? 0", "window 0", "num_neighbors? 1",
                                    "sampling_time_offsets? 1", "fanouts 1", "seeds"},
               "the questions and their order");
        plain.edge_types[0].window = WindowTableShape{.rows = 4, .columns = 2};
        expect(plain.resolve(graph).num_hops == 4, "four hops from the longest window table");
        plain.edge_types[0].window = WindowTableShape{.rows = 0, .columns = 2};
        plain.edge_types[1].fanouts = std::vector<int64_t>{};
        expect(plain.resolve(graph).num_hops == 0, "no hops from empty values");
    }
    {  // Named by both, even with empty values; checked before the next edge type.
        PlainRequest plain;
        plain.edge_types = {{.fanouts = std::vector<int64_t>{},
                             .window = WindowTableShape{.rows = 0, .columns = 2}},
                            {}};
        expect_refused([&] { plain.resolve(graph); }, both_message, "both");
        expect(plain.asked == Asked{"num_neighbors? 0", "sampling_time_offsets? 0"},
               "both: nothing asked after it");
    }
    {  // Named by neither: the window look-up fails, after the edge types before it.
        PlainRequest plain;
        plain.edge_types = {{.fanouts = three_hops}, {}};
        expect_missing_key(plain, graph, "1");
        expect(plain.asked == Asked{"num_neighbors? 0", "sampling_time_offsets? 0", "fanouts 0",
                                    "num_neighbors? 1", "window 1"},
               "neither: the look-up is the last question");
        plain.edge_types = {{}, {.fanouts = three_hops, .window = two_rows}};
        expect_missing_key(plain, graph, "0");  // before edge type 1, named by both
    }
    {  // A window on a neighbor type without timestamps, before its shape.
        PlainRequest plain;
        plain.edge_types = {{.window = two_rows},
                            {.window = WindowTableShape{.rows = 0, .columns = 3}}};
        expect_refused([&] { plain.resolve(graph); },
                       "'sampling_time_offsets' contains 'item__rev_buys__user' but item is not "
                       "included in 'node_time'.",
                       "window without timestamps");
    }
    {  // A window table whose rows are no (lower, upper) pairs.
        for (const int64_t columns : {1, 3}) {
            PlainRequest plain;
            plain.edge_types = {{.window = WindowTableShape{.rows = 3, .columns = columns}},
                                {.fanouts = three_hops}};
            expect_refused([&] { plain.resolve(graph); },
                           "'sampling_time_offsets' at 'user__buys__item' does not have shape "
                           "(N, 2).",
                           "shape with " + std::to_string(columns) + " columns");
            expect(plain.asked == Asked{"num_neighbors? 0", "window 0"},
                   "shape: nothing asked after it");
        }
    }
    {  // Seed sizes: before any edge type, on a sampler with timestamps only.
        PlainRequest plain;
        plain.edge_types = {{.fanouts = three_hops, .window = two_rows}, {}};
        plain.seeds = {0, 1};
        expect_refused([&] { plain.resolve(graph); }, "'seed_node' and 'seed_time' size mismatch.",
                       "seed size mismatch");
        expect(plain.asked.empty(), "seed sizes: before the edge types");
        plain.edge_types = {{.window = two_rows}, {.fanouts = three_hops}};
        plain.seed_times = {};
        expect(plain.resolve(graph).seed_times.empty(), "an empty seed_time passes");
        plain.seed_times = {15};
        plain.edge_types = {{.fanouts = three_hops}, {.fanouts = three_hops}};
        expect(plain.resolve(untimed).seeds.size() == 2, "no size check without timestamps");
    }
    {  // The entity table, compared byte for byte, before the seed sizes.
        PlainRequest plain;
        plain.seeds = {0, 1};
        expect_refused([&] { plain.resolve(graph, "User"); }, "Invalid entity table 'User'.",
                       "unknown entity table");
        expect(plain.asked.empty(), "entity table: before the edge types");
        plain.edge_types = {{.window = two_rows}, {.fanouts = three_hops}};
        plain.seed_times = {15, 25};
        expect(plain.resolve(graph, "item").entity_type == 1, "the entity table's id");
    }
}

// A node type or an edge type listed twice reads the same lists twice: only its
// last listing may take them over.
void check_last_listings() {
    const std::vector<int64_t> colptr{0, 0};
    const EdgeArrays empty{Int64View(colptr.data(), 2), Int64View(colptr.data(), 0)};
    const std::vector<EdgeArrays> arrays{empty, empty, empty};
    const std::vector<std::optional<Int64View>> times(3);
    const GraphStore graph(
        {"user", "item", "user"},
        {{"user", "buys", "item"}, {"item", "rev_buys", "user"}, {"user", "buys", "item"}}, arrays,
        times, false);
    expect(!graph.last_listing_of_node_type(0) && graph.last_listing_of_node_type(1) &&
               graph.last_listing_of_node_type(2),
           "the last listing of each node type");
    expect(!graph.last_listing_of_key(0) && graph.last_listing_of_key(1) &&
               graph.last_listing_of_key(2),
           "the last listing of each edge-type key");
}

// Nothing stops a check's work.
class NoStop final : public strings::StopCheck {
public:
    void check() override {}
};

// String keys as UTF-8 with offsets, looked up as fixed-width UTF-32 (as a
// NumPy unicode array holds them) on two threads: equal text is found whatever
// the layout, a repeated key is named with its first row, and a string that
// only shares a prefix with a key, or a NUL, is not found.
void check_string_keys() {
    const std::string bytes =
        "ann"
        "\xe6\x97\xa5\xe6\x9c\xac"
        "bo"
        "ann";  // ann, 日本, bo, ann
    const std::vector<uint8_t> data(bytes.begin(), bytes.end());
    const std::vector<int64_t> offsets{0, 3, 9, 11, 14};
    NoStop stop;
    const strings::StringKeyTable table(strings::StringColumn::utf8(data, offsets), 2, stop);
    expect(table.first_repeat().has_value() && table.first_repeat()->row == 3 &&
               table.first_repeat()->earlier == 0,
           "the first repeated string key");
    // bo, 日本, an, a NUL then ann, ann; four code units each, zero-padded.
    const std::vector<uint32_t> codes{'b', 'o', 0, 0,   0x65E5, 0x672C, 0,   0,   'a', 'n',
                                      0,   0,   0, 'a', 'n',    'n',    'a', 'n', 'n', 0};
    std::vector<int64_t> found(5);
    table.lookup(strings::StringColumn::ucs4(codes, 5, 4), found, 2, stop);
    expect(found == std::vector<int64_t>{2, 1, -1, -1, 0}, "string keys found");
}

}  // namespace

int main() {
    // user__buys__item expands items and finds users: item 0 has users 0 and
    // 1, item 1 has user 1. item__rev_buys__user expands users: user 0 has
    // item 0, user 1 has items 0 and 1.
    const std::vector<int64_t> buys_colptr{0, 2, 3}, buys_row{0, 1, 1};
    const std::vector<int64_t> rev_colptr{0, 1, 3}, rev_row{0, 0, 1};
    const std::vector<int64_t> user_time{10, 20};
    const std::vector<EdgeArrays> arrays{
        {Int64View(buys_colptr.data(), 3), Int64View(buys_row.data(), 3)},
        {Int64View(rev_colptr.data(), 3), Int64View(rev_row.data(), 3)}};
    const std::vector<std::optional<Int64View>> node_times{Int64View(user_time.data(), 2),
                                                           std::nullopt};
    const std::vector<NodeType> node_types{"user", "item"};
    const std::vector<EdgeType> edge_types{{"user", "buys", "item"}, {"item", "rev_buys", "user"}};
    NeighborSampler sampler(node_types, edge_types, arrays, node_times, true, 123);
    const std::vector<std::optional<Int64View>> no_times{std::nullopt, std::nullopt};
    const NeighborSampler untimed(node_types, edge_types, arrays, no_times, false, 123);

    check_request_rules(sampler.graph(), untimed.graph());
    check_last_listings();
    check_string_keys();

    // Seed user 0 at time 15: hop 0 takes every item of user 0 (random mode:
    // items have no timestamps, -1 takes all), hop 1 the users of item 0 in
    // (15 - 10, 15 + 0], so user 0 (time 10) and not user 1 (time 20).
    PlainRequest plain;
    plain.edge_types = {{.window = two_rows}, {.fanouts = std::vector<int64_t>{-1, 0}}};
    const SampleRequest request = plain.resolve(sampler.graph());
    expect(request.num_hops == 2, "two hops");
    TableHooks hooks({{.has_lower = true, .lower = 0, .upper = 0},
                      {.has_lower = true, .lower = -10, .upper = 0}});

    sampler.sample(request, hooks, [](CallState& state) {
        const NodeTypeState& users = state.node_types[0];
        const NodeTypeState& items = state.node_types[1];
        expect(values(users.sampled_node_ids) == std::vector<int64_t>{0}, "user node ids");
        expect(values(items.sampled_node_ids) == std::vector<int64_t>{0}, "item node ids");
        expect(users.sampled_node_counts == std::vector<int64_t>{1, 0, 0}, "user counts");
        expect(items.sampled_node_counts == std::vector<int64_t>{0, 1, 0}, "item counts");
        const EdgeKeyState& buys = state.edge_keys[0];
        const EdgeKeyState& rev = state.edge_keys[1];
        expect(values(rev.sampled_rows) == std::vector<int64_t>{0}, "rev_buys rows");
        expect(values(buys.sampled_rows) == std::vector<int64_t>{0}, "buys rows");
        expect(values(buys.sampled_cols) == std::vector<int64_t>{0}, "buys cols");
        expect(buys.sampled_edge_counts == std::vector<int64_t>{0, 0, 1}, "buys edge counts");
        expect(rev.sampled_edge_counts == std::vector<int64_t>{0, 1, 0}, "rev_buys edge counts");
    });
    if (failures == 0) {
        std::puts("core_check: ok");
    }
    return failures == 0 ? 0 : 1;
}
