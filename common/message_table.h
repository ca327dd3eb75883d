#pragma once
// A subsystem's fixed texts in one table: an enum of messages ending in
// Count, and one entry a message in the enum's order, checked when it is
// compiled. The lines the programs write are installations' and log readers'
// interface, so each table has a golden test of its bytes.
#include <cstddef>

namespace qvmsg {

template <typename Msg>
struct Entry {
    Msg msg;
    const char* text;
};

// True when every message has its entry, at its own index.
template <typename Msg, size_t N>
constexpr bool complete(const Entry<Msg> (&table)[N]) {
    if (N != static_cast<size_t>(Msg::Count)) return false;
    for (size_t i = 0; i < N; ++i)
        if (static_cast<size_t>(table[i].msg) != i) return false;
    return true;
}

// The text of `msg`, or "" for a value outside the table.
template <typename Msg, size_t N>
constexpr const char* lookup(const Entry<Msg> (&table)[N], Msg msg) {
    const auto i = static_cast<size_t>(msg);
    return i < N ? table[i].text : "";
}

}  // namespace qvmsg
