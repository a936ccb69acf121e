// Image file output: the output formats, the choice of the next free file name, and writing
// the finished grey picture as TIFF (LZW), PNG or JPEG with the scan resolution and a grey
// gamma-2.2 colour profile recorded in the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumivex {

enum class OutputFormat { tiff, png, jpeg };

// The persisted names: "tiff", "png", "jpeg".
std::string_view outputFormatName(OutputFormat format) noexcept;
std::optional<OutputFormat> outputFormatFromName(std::string_view name) noexcept;
// "tif", "png", "jpg".
std::string_view fileExtension(OutputFormat format) noexcept;
// The bits per sample a file of this format gets for the chosen depth: JPEG is always 8.
int writtenBitDepth(OutputFormat format, int bitDepth) noexcept;

// Refuses, with a ScannerError the user can read, a base name that would lead outside the
// chosen folder or name no file: one containing "/" (or a NUL byte), or "." or "..". An empty
// name is fine (it stands for "Scan"). Call it before scanning so nothing is wasted.
void validateBaseName(std::string_view baseName);

// The first "<base> <n>.<ext>" (n = 1, 2, ...) that does not exist in the folder; base is
// `baseName`, or "Scan" when that is empty. Existing files are never chosen. Throws like
// validateBaseName for a base name that is not a plain file name.
std::filesystem::path nextFilePath(const std::string& folderPath, const std::string& baseName,
                                   OutputFormat format);

// Creates the folder that will hold `file`, with its missing parents. Failures are thrown as
// std::filesystem::filesystem_error, unchanged.
void createDestinationFolder(const std::filesystem::path& file);

// What writeImage does when a file of the destination's name exists by the time the picture
// is ready to be moved into place.
enum class ExistingFile {
    // Keep it and use the next free name of the same pattern ("Scan 3.tif" -> "Scan 4.tif").
    takeNextFreeName,
    // Replace it atomically (for an output the user named explicitly).
    replace,
};

// Writes `pixels` (width * height oriented 16-bit grey values) to `destination` as `format`,
// at `bitDepth` 16 (the values unchanged) or 8 (their high byte; JPEG always), recording `dpi`
// as both resolutions and embedding the grey gamma-2.2 profile.
//
// The file is encoded into a temporary file in the destination folder, flushed to disk and
// only then given its name, so no reader ever sees a partial picture under a scan's name and a
// failed write leaves nothing behind. Returns the path actually written, which differs from
// `destination` only when that name was taken meanwhile.
//
// `cancelled`, when given, is asked once the file is complete and just before it gets its
// name; when it answers true nothing is published and the result is an empty path.
//
// Throws ScannerError (scan) "Could not create the image file." when the picture or the file
// cannot be made, and "Could not write <file name>." when encoding or storing it fails.
std::filesystem::path writeImage(int width, int height, std::span<const uint16_t> pixels,
                                 const std::filesystem::path& destination, OutputFormat format,
                                 int bitDepth, int dpi,
                                 ExistingFile existing = ExistingFile::takeNextFreeName,
                                 const std::function<bool()>& cancelled = {});

// Makes `count` rows of the picture from row `first` on into `out` (width values a row). A
// TIFF is encoded by several threads, which call it at the same time for different rows.
using PictureRows = std::function<void(int first, int count, uint16_t* out)>;

// writeImage for a picture made row by row as the encoder asks for it, so that no whole
// picture needs to be held and making the rows overlaps encoding them.
std::filesystem::path writeImage(int width, int height, const PictureRows& rows,
                                 const std::filesystem::path& destination, OutputFormat format,
                                 int bitDepth, int dpi,
                                 ExistingFile existing = ExistingFile::takeNextFreeName,
                                 const std::function<bool()>& cancelled = {});

}  // namespace lumivex
