/*
 * Builds an indented XML document by appending to one string. A stack of the open elements' names
 * gives both the indentation depth and the names of the end tags, so calls to end close elements
 * in reverse order. Texts and attribute values go through append_xml_escaped, names do not.
 */
#include "xml/writer.hpp"

namespace app_lib::xml {

XmlWriter::XmlWriter() {
    buffer_.reserve(8 * 1024);
    buffer_ = R"(<?xml version="1.0" encoding="UTF-8"?>)";
}

void XmlWriter::new_line() {
    buffer_.push_back('\n');
    buffer_.append(open_.size() * 2, ' ');
}

void XmlWriter::open_tag(std::string_view name, std::initializer_list<Attribute> attributes) {
    new_line();
    buffer_.push_back('<');
    buffer_.append(name);
    for (const auto& attribute : attributes) {
        buffer_.push_back(' ');
        buffer_.append(attribute.name);
        buffer_.append("=\"");
        append_xml_escaped(buffer_, attribute.value);
        buffer_.push_back('"');
    }
    buffer_.push_back('>');
}

void XmlWriter::start(std::string_view name, std::initializer_list<Attribute> attributes) {
    open_tag(name, attributes);
    open_.push_back(name);
}

void XmlWriter::end() {
    // Popped before new_line, which indents by the stack's size, so the end tag lines up with its
    // start tag. Needs an open element: back() on an empty vector is undefined.
    std::string_view name = open_.back();
    open_.pop_back();
    new_line();
    buffer_.append("</").append(name).push_back('>');
}

void XmlWriter::text_element(std::string_view name, std::string_view text,
                             std::initializer_list<Attribute> attributes) {
    open_tag(name, attributes);
    append_xml_escaped(buffer_, text);
    buffer_.append("</").append(name).push_back('>');
}

std::string XmlWriter::finish() {
    open_.clear();
    return std::move(buffer_);
}

void append_xml_escaped(std::string& out, std::string_view text) {
    std::size_t done = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&apos;"; break;
        default: continue;
        }
        // Appends the plain run since the last entity, then this one. For a<b at i = 1 that is "a"
        // and the entity; done becomes 2, leaving "b" to the append after the loop.
        out.append(text, done, i - done).append(entity);
        done = i + 1;
    }
    out.append(text, done);
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_xml_escaped(out, text);
    return out;
}

} // namespace app_lib::xml
