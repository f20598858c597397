/*
 * Turns record tables into JSON Schema objects. kind_schema maps one type and recurses through
 * lists, maps and optional values; a record goes through object_schema to add_fields, which calls
 * kind_schema again for its fields. The defaults pointer follows the record being walked into its
 * flattened parts only, so a nested record shows no initialisers of its own.
 */
#include "records/schema.hpp"

#include <nlohmann/json.hpp>

namespace app_lib::records {

namespace {

using nlohmann::json;

// The `format` of an integer kind, by the name its messages use.
std::string_view int_format(const IntRange& range) {
    if (range.name == "i32") return "int32";
    if (range.name == "i64") return "int64";
    if (range.name == "u16") return "uint16";
    if (range.name == "u32") return "uint32";
    if (range.name == "usize") return "uint";
    return "uint64";
}

json object_schema(const RecordDesc& desc, const void* defaults);

json kind_schema(const TypeOps& ops);

// An optional value: the single type name X becomes [X, "null"]; a schema
// that names no type (any value) already admits null.
json admit_null(json schema) {
    auto type = schema.find("type");
    // Only a single name is widened: "string" becomes ["string", "null"], while a type that is
    // already a list stays as it is and gains no second null.
    if (type != schema.end() && type->is_string()) *type = json::array({*type, "null"});
    auto values = schema.find("enum");
    // An enum admits just the values it lists, so null in the type alone would still be refused.
    if (values != schema.end()) values->push_back(nullptr);
    return schema;
}

json kind_schema(const TypeOps& ops) {
    switch (ops.kind) {
    case Kind::Text: return {{"type", "string"}};
    case Kind::F64: return {{"type", "number"}, {"format", "double"}};
    case Kind::I64: return {{"type", "integer"}, {"format", "int64"}};
    case Kind::Bool: return {{"type", "boolean"}};
    case Kind::Int: {
        json out{{"type", "integer"}, {"format", int_format(*ops.range)}};
        // Zero is the only bound written out; the upper limit is left to the format name.
        if (!ops.range->is_signed) out["minimum"] = 0;
        return out;
    }
    case Kind::Enum: {
        json values = json::array();
        for (auto text : ops.enumeration().texts) values.push_back(text);
        return {{"type", "string"}, {"enum", std::move(values)}};
    }
    case Kind::Record: return object_schema(ops.record(), nullptr);
    case Kind::List: return {{"type", "array"}, {"items", kind_schema(*ops.inner)}};
    case Kind::Map: return {{"type", "object"}, {"additionalProperties", kind_schema(*ops.inner)}};
    case Kind::Json: return json::object();
    case Kind::Optional:
    case Kind::ThreeState: return admit_null(kind_schema(*ops.inner));
    }
    return json::object();
}

void add_fields(json& out, const RecordDesc& desc, const void* defaults) {
    for (const FieldDesc& f : desc.fields) {
        if (f.presence == Presence::Flatten) {
            // The embedded record's fields land in the same properties and required lists as the
            // outer ones, and the pointer moves to the embedded part so that their initialisers
            // are read from the right place.
            add_fields(out, f.ops->record(), defaults ? f.at(defaults) : nullptr);
            continue;
        }
        json schema = kind_schema(*f.ops);
        if (!f.description.empty()) schema["description"] = f.description;
        // A defaulted field shows its initialiser; an omissible one, absent by default, shows null.
        if (f.presence == Presence::Default && defaults)
            schema["default"] = json::parse(detail::write_value(*f.ops, f.at(defaults)).dump());
        if (f.presence == Presence::OptionalDefaultAbsent) schema["default"] = nullptr;
        out["properties"][std::string(f.key)] = std::move(schema);
        // The list comes into being with its first entry, so a record with no required field has
        // no such key.
        if (f.presence == Presence::Required) out["required"].push_back(f.key);
    }
}

json object_schema(const RecordDesc& desc, const void* defaults) {
    json out{{"type", "object"}};
    add_fields(out, desc, defaults);
    return out;
}

} // namespace

nlohmann::json value_schema(const TypeOps& type) { return kind_schema(type); }

namespace detail {

const nlohmann::json* build_input_schema(const RecordDesc& desc, const void* defaults) {
    auto* schema = new json(object_schema(desc, defaults)); // lives as long as the process
    if (!schema->contains("title")) (*schema)["title"] = desc.name;
    (*schema)["$schema"] = schema_draft;
    return schema;
}

} // namespace detail

} // namespace app_lib::records
