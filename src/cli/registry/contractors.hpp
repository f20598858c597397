// Parameter records of the contractor tools and of the company look-up by NIP.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/registry/params.hpp"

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

} // namespace tolvka_cli::cli::registry::contractors
