// The contractor tools and the company look-up by NIP: parameter records and
// bodies over the contractor register. An update reads, merges and writes in
// one write transaction, so a concurrent change is never overwritten with
// stale values; the register makes each creation one transaction too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cli/registry/params.hpp"
#include "cli/registry/registry.hpp"

namespace tolvka_cli::cli::registry::contractors {

struct LookupNipParams {
    std::string nip;
    friend bool operator==(const LookupNipParams&, const LookupNipParams&) = default;
};
const records::RecordDesc& describe(const LookupNipParams*);

struct GetContractorParams {
    std::int64_t id = 0;
    friend bool operator==(const GetContractorParams&, const GetContractorParams&) = default;
};
const records::RecordDesc& describe(const GetContractorParams*);

struct DeleteContractorParams {
    std::int64_t id = 0;
    friend bool operator==(const DeleteContractorParams&, const DeleteContractorParams&) = default;
};
const records::RecordDesc& describe(const DeleteContractorParams*);

struct ListContractorsParams {
    std::optional<std::string> search;
    bool all = false; // command line only
    friend bool operator==(const ListContractorsParams&, const ListContractorsParams&) = default;
};
const records::RecordDesc& describe(const ListContractorsParams*);

// The defaults the descriptions name ("PL", "NIP") are the tool's: the
// record leaves those fields not given.
struct CreateContractorParams {
    std::string name;
    std::optional<std::string> nip;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> country_code;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::optional<std::string> short_name;
    std::optional<std::string> tax_id_type;
    std::optional<std::string> tax_id_value;
    std::optional<std::string> regon;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> notes;
    std::optional<bool> is_jst;
    std::optional<bool> is_gv;
    bool allow_duplicate = false;
    std::optional<std::string> from_nip; // command line only
    bool name_given = false;             // command line only: `--name` was given, even empty
    friend bool operator==(const CreateContractorParams&, const CreateContractorParams&) = default;
};
const records::RecordDesc& describe(const CreateContractorParams*);

// Fields not given keep the contractor's stored values.
struct UpdateContractorParams {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> nip;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> country_code;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::optional<std::string> short_name;
    std::optional<std::string> tax_id_type;
    std::optional<std::string> tax_id_value;
    std::optional<std::string> regon;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> notes;
    std::optional<bool> is_jst;
    std::optional<bool> is_gv;
    friend bool operator==(const UpdateContractorParams&, const UpdateContractorParams&) = default;
};
const records::RecordDesc& describe(const UpdateContractorParams*);

// The long MCP description of `update_contractor`: it says that the fields
// left out keep their stored values, which is what the body does.
extern const std::string_view update_contractor_long;

// The bodies; the two JSON forms are the command line's `--from-json`.
ToolResult list_contractors(ToolContext& context, const ListContractorsParams& params);
ToolResult get_contractor(ToolContext& context, const GetContractorParams& params);
ToolResult create_contractor(ToolContext& context, const CreateContractorParams& params);
ToolResult create_contractor_from_json(ToolContext& context, const nlohmann::json& document);
ToolResult update_contractor(ToolContext& context, const UpdateContractorParams& params);
ToolResult update_contractor_from_json(ToolContext& context, const nlohmann::json& document);
ToolResult delete_contractor(ToolContext& context, const DeleteContractorParams& params);
ToolResult lookup_company_by_nip(ToolContext& context, const LookupNipParams& params);

// "EU_VAT" in any ASCII letter case becomes "VAT_EU"; anything else is kept.
std::optional<std::string> normalize_tax_id_type_alias(std::optional<std::string> type);

struct AddressLines {
    std::optional<std::string> line1;
    std::optional<std::string> line2;
    friend bool operator==(const AddressLines&, const AddressLines&) = default;
};
// The free address lines of an update: for a Polish (or no) country exactly
// the given ones; abroad the stored ones fill what was not given.
AddressLines merge_contractor_address_lines(const std::optional<std::string>& country_code,
                                            const std::optional<std::string>& given1,
                                            const std::optional<std::string>& given2,
                                            const std::optional<std::string>& stored1,
                                            const std::optional<std::string>& stored2);

} // namespace tolvka_cli::cli::registry::contractors
