// The core without an interpreter: a sampler built from plain views samples
// a two-type graph in both modes, and the lists it leaves for the result are
// checked against values worked out by hand. Exits 0 when they match.
#include <cstdio>
#include <optional>
#include <vector>

#include "sampler/neighbor_sampler.hpp"

namespace {

using namespace sorvane;

// No Python: window rows come from a table, and nothing interrupts.
class TableHooks final : public CallHooks {
public:
    explicit TableHooks(std::vector<WindowOffsets> rows) : rows_(std::move(rows)) {}
    WindowOffsets window_offsets(size_t, uint64_t hop) override { return rows_.at(hop); }
    void check_interrupt() override {}

private:
    std::vector<WindowOffsets> rows_;
};

std::vector<int64_t> values(const Int64List& list) {
    return {list.values().begin(), list.values().end()};
}

int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "core_check: %s\n", what);
        ++failures;
    }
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
    NeighborSampler sampler({"user", "item"},
                            {{"user", "buys", "item"}, {"item", "rev_buys", "user"}}, arrays,
                            node_times, true, 123);

    // Seed user 0 at time 15: hop 0 takes every item of user 0 (random mode:
    // items have no timestamps, -1 takes all), hop 1 the users of item 0 in
    // (15 - 10, 15 + 0], so user 0 (time 10) and not user 1 (time 20).
    const std::vector<int64_t> fanouts{-1, 0}, seeds{0}, seed_times{15};
    SampleRequest request;
    request.entity_type = 0;
    request.seeds = Int64View(seeds.data(), 1);
    request.seed_times = Int64View(seed_times.data(), 1);
    EdgeTypeRequest window;  // user__buys__item: a time window per hop
    EdgeTypeRequest fan_out{.fan_out = true, .fanouts = Int64View(fanouts.data(), 2)};
    request.edge_types = {window, fan_out};
    request.num_hops = 2;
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
