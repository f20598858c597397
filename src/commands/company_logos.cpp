#include "commands/company_logos.hpp"

#include "util/text.hpp"

namespace app_lib::commands {

std::optional<invoice_pdf::LogoFormat> logo_format_from_name(std::string_view name) {
    if (name.size() < 4) return std::nullopt;
    const std::string ending = util::to_lower_ascii(name.substr(name.size() - 4));
    if (ending == ".png") return invoice_pdf::LogoFormat::Png;
    if (ending == ".svg") return invoice_pdf::LogoFormat::Svg;
    return std::nullopt;
}

std::optional<std::filesystem::path> logo_file_path(const std::filesystem::path& data_dir, std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return std::nullopt;
    return data_dir / "logos" / std::filesystem::path(name);
}

} // namespace app_lib::commands
