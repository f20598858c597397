// Reads a rendered PDF back as a reader would: its text per page
// (pdftotext) and the QR codes a scanner finds on each page drawn at 300 dpi
// (pdftoppm, zbarimg).
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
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

constexpr double points_per_cm = 72.0 / 2.54;

// The text of each page that lies in a band across the A4 page, from `from_cm`
// to `to_cm` below the page's top edge.
inline std::vector<std::string> read_pdf_band(const std::filesystem::path& folder, const std::string& pdf,
                                              double from_cm, double to_cm) {
    const auto file = folder / "band.pdf";
    std::ofstream(file, std::ios::binary) << pdf;
    const std::string text =
        run_command("pdftotext -enc UTF-8 -r 72 -x 0 -y " + std::to_string(static_cast<int>(from_cm * points_per_cm)) +
                    " -W 596 -H " + std::to_string(static_cast<int>((to_cm - from_cm) * points_per_cm)) + " '" +
                    file.string() + "' - 2>/dev/null");
    std::vector<std::string> pages;
    std::size_t start = 0;
    for (std::size_t feed; (feed = text.find('\f', start)) != std::string::npos; start = feed + 1)
        pages.push_back(text.substr(start, feed - start));
    return pages;
}

using Ink = std::function<bool(int r, int g, int b)>;
// The pale amber of the draft mark's ground.
inline const Ink amber_ink = [](int r, int g, int b) { return r > 240 && g > 225 && g < 252 && b > 160 && b < 215; };

// Whether the page (from 1) of the PDF, drawn at 72 dpi, shows that ink in
// the band from `from_cm` to `to_cm` below its top edge.
inline bool band_has_colour(const std::filesystem::path& folder, const std::string& pdf, std::size_t page,
                            double from_cm, double to_cm, const Ink& ink) {
    const auto document = folder / "raster.pdf";
    std::ofstream(document, std::ios::binary) << pdf;
    const auto out = folder / ("raster-" + std::to_string(page));
    run_command("pdftoppm -r 72 -f " + std::to_string(page) + " -l " + std::to_string(page) + " -singlefile '" +
                document.string() + "' '" + out.string() + "' 2>/dev/null");
    std::ifstream file(out.string() + ".ppm", std::ios::binary);
    std::string magic;
    int width = 0, height = 0, depth = 0;
    file >> magic >> width >> height >> depth;
    file.get();
    if (magic != "P6" || depth != 255) return false;
    std::string rgb(static_cast<std::size_t>(width) * height * 3, '\0');
    file.read(rgb.data(), static_cast<std::streamsize>(rgb.size()));
    const int from = static_cast<int>(from_cm * points_per_cm);
    const int to = std::min(height, static_cast<int>(to_cm * points_per_cm));
    for (int y = from; y < to; ++y)
        for (int x = 0; x < width; ++x) {
            const auto* p =
                reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<std::size_t>(y) * width + x) * 3;
            if (ink(p[0], p[1], p[2])) return true;
        }
    return false;
}

} // namespace pdf_test
