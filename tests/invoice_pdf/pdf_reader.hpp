// Reads a rendered PDF back as a reader would: its text per page
// (pdftotext) and the QR codes a scanner finds on each page drawn at 300 dpi
// (pdftoppm, zbarimg).
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "invoice_pdf/pdf_scan.hpp"

namespace pdf_test {

struct ReadPdf {
    std::vector<std::string> pages; // the text of each page
    std::vector<std::string> codes; // every QR code found, sorted
    std::vector<std::filesystem::path> images;
};

inline ReadPdf read_pdf(const std::filesystem::path& folder, const std::string& pdf) {
    const auto file = folder / "document.pdf";
    std::ofstream(file, std::ios::binary) << pdf;
    ReadPdf read;
    const std::string text = run_command("pdftotext -enc UTF-8 '" + file.string() + "' - 2>/dev/null");
    std::size_t start = 0;
    for (std::size_t feed; (feed = text.find('\f', start)) != std::string::npos; start = feed + 1)
        read.pages.push_back(text.substr(start, feed - start));
    run_command("pdftoppm -r 300 -png '" + file.string() + "' '" + (folder / "page").string() + "' 2>/dev/null");
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("page") && entry.path().extension() == ".png")
            read.images.push_back(entry.path());
    std::sort(read.images.begin(), read.images.end());
    for (const auto& image : read.images)
        for (auto& code : scan_png_file(image)) read.codes.push_back(std::move(code));
    std::sort(read.codes.begin(), read.codes.end());
    return read;
}

} // namespace pdf_test
