#pragma once
// The message catalogue: every type number the client can read, with the class
// that reads it. The factory makes its messages from this table alone, and the
// tests walk it, so a class joins the protocol by adding its row.
#include <cstdint>
#include <span>

#include "pelluvin/messages/SMsg.h"

struct MessageCatalogueRow {
    std::int32_t type;
    // A freshly constructed message of the row's class, or null when it could
    // not be allocated.
    CSMsg* (*create)() noexcept;
};

// In ascending type order, each number once.
std::span<const MessageCatalogueRow> MessageCatalogue() noexcept;
