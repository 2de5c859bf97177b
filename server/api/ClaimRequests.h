#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/store/WarehouseStore.h"

namespace wh::server {

// What the claim requests carry, read and checked: the file names of the claim routes, the
// auxiliary kinds, the claim summary documents and the search queries. Each reader raises
// RequestError (400, or 404 for an unknown auxiliary kind) with a message for the client.

// The longest stored or searched text member, in characters: the longest text field of the
// product's tables.
constexpr std::size_t kMaxTextMember = 255;

// "123.kvz" or "123.json": the claim id and whether the archive is meant.
struct ClaimFileName
{
    std::int64_t id = 0;
    bool archive = false;
};

ClaimFileName ParseClaimFileName(const std::string& name);

// The auxiliary kind named in the path, in upper case: one of the eight the workstations exchange.
std::string AuxCode(const std::string& text);

// The members of a claim summary document that the store keeps for the list and the search.
ClaimFields ReadClaimFields(const nlohmann::json& document);

// A claim search query; its date kind is checked by the store (DateColumn).
ClaimQuery ReadClaimQuery(const nlohmann::json& body);

} // namespace wh::server
