#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fake_hw.h"
#include "setup_data_chain.h"
#include "tovak/boot_params.h"

namespace {

// Nodes at physical addresses that the fake machine maps to host buffers,
// so that a walk reading them as host pointers would fault or read the
// wrong bytes. Each buffer holds a node header and a few bytes of data.
struct chain_case {
    const char* name;
    std::vector<uint64_t> node_addresses; // in chain order
};

class SetupDataTailLink : public ::testing::TestWithParam<chain_case> {};

TEST_P(SetupDataTailLink, NamesTheHeaderFieldOrTheLastNodesLink) {
    const chain_case& c = GetParam();
    fake::scope scope;
    auto bp = std::make_unique<tovak::boot_params>();
    std::memset(bp.get(), 0, sizeof *bp);

    struct node_buffer {
        alignas(8) uint8_t bytes[32];
    };
    std::vector<node_buffer> nodes(c.node_addresses.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        std::memset(nodes[i].bytes, 0xA5, sizeof nodes[i].bytes); // data bytes
        tovak::setup_data_node header{};
        header.setup_data_next = i + 1 < nodes.size() ? c.node_addresses[i + 1] : 0;
        header.setup_data_type = tovak::SETUP_DATA_PCI_ROM;
        header.setup_data_length = 16;
        std::memcpy(nodes[i].bytes, &header, sizeof header);
        scope.m.map(c.node_addresses[i], nodes[i].bytes, sizeof nodes[i].bytes);
    }
    bp->boot_header.setup_data = c.node_addresses.empty() ? 0 : c.node_addresses[0];

    uint64_t* link = setup_data_tail_link(bp.get());

    void* expected = c.node_addresses.empty()
        ? static_cast<void*>(reinterpret_cast<uint8_t*>(bp.get()) + 0x250)
        : static_cast<void*>(nodes.back().bytes + offsetof(tovak::setup_data_node, setup_data_next));
    EXPECT_EQ(static_cast<void*>(link), expected);
    EXPECT_EQ(*link, 0u);

    // Appending through the link makes the new node the chain's last one.
    alignas(8) uint8_t appended[16] = {};
    scope.m.map(0x7770000, appended, sizeof appended);
    *link = 0x7770000;
    EXPECT_EQ(static_cast<void*>(setup_data_tail_link(bp.get())), static_cast<void*>(appended));
}

INSTANTIATE_TEST_SUITE_P(
    Chains, SetupDataTailLink,
    ::testing::Values(chain_case{"empty", {}}, chain_case{"one_node", {0x90000}},
                      chain_case{"three_nodes_out_of_address_order", {0x3000000, 0x90000, 0x1000000}}),
    [](const ::testing::TestParamInfo<chain_case>& info) { return info.param.name; });

} // namespace
