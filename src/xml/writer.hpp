// Writing XML documents: a small in-memory writer and the escaping of text.
//
// The writer produces the fixed layout every document of ours has: the UTF-8
// declaration, two-space indentation, every tag on its own line, a value
// directly between its tags and no newline after the root's end tag. It
// checks nothing about the names it is given; texts and attribute values are
// always escaped.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::xml {

// An in-memory XML writer with two-space indentation. Names are written as
// given; texts and attribute values are escaped.
class XmlWriter {
  public:
    XmlWriter();
    struct Attribute {
        std::string_view name;
        std::string_view value;
    };
    // `name` must outlive the element (the writers pass literals).
    void start(std::string_view name, std::initializer_list<Attribute> attributes = {});
    void end();
    // Start tag, escaped text, end tag on one line (also for an empty text).
    void text_element(std::string_view name, std::string_view text, std::initializer_list<Attribute> attributes = {});
    // The document; the writer is empty afterwards.
    std::string finish();

  private:
    void new_line();
    void open_tag(std::string_view name, std::initializer_list<Attribute> attributes);
    std::string buffer_;
    std::vector<std::string_view> open_;
};

// &, <, >, " and ' as entities; everything else unchanged.
std::string xml_escape(std::string_view text);
void append_xml_escaped(std::string& out, std::string_view text);

} // namespace app_lib::xml
