#include "imaging/image_writer.h"

#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/pending_file.h"
#include "base/scanner_error.h"
#include "imaging/gray_bitmap.h"
#include "imaging/tiff_strip_encoder.h"

namespace lumivex {

namespace fs = std::filesystem;

std::string_view outputFormatName(OutputFormat format) noexcept {
    switch (format) {
        case OutputFormat::tiff:
            return "tiff";
        case OutputFormat::png:
            return "png";
        case OutputFormat::jpeg:
            return "jpeg";
    }
    return "tiff";
}

std::optional<OutputFormat> outputFormatFromName(std::string_view name) noexcept {
    for (OutputFormat format : {OutputFormat::tiff, OutputFormat::png, OutputFormat::jpeg}) {
        if (outputFormatName(format) == name) {
            return format;
        }
    }
    return std::nullopt;
}

std::string_view fileExtension(OutputFormat format) noexcept {
    switch (format) {
        case OutputFormat::tiff:
            return "tif";
        case OutputFormat::png:
            return "png";
        case OutputFormat::jpeg:
            return "jpg";
    }
    return "tif";
}

int writtenBitDepth(OutputFormat format, int bitDepth) noexcept {
    return format == OutputFormat::jpeg ? 8 : bitDepth;
}

void validateBaseName(std::string_view baseName) {
    const bool separator = baseName.find('/') != std::string_view::npos ||
                           baseName.find('\0') != std::string_view::npos;
    if (separator || baseName == "." || baseName == "..") {
        throw ScannerError::scan("The base name \"" + std::string(baseName) +
                                 "\" cannot be used: a file name must not contain \"/\" and "
                                 "must not be \".\" or \"..\".");
    }
}

fs::path nextFilePath(const std::string& folderPath, const std::string& baseName,
                      OutputFormat format) {
    validateBaseName(baseName);
    const std::string base = baseName.empty() ? std::string("Scan") : baseName;
    std::string suffix(1, '.');
    suffix += fileExtension(format);
    const fs::path folder(folderPath);
    for (unsigned long long n = 1;; ++n) {
        fs::path candidate = folder / (base + " " + std::to_string(n) + suffix);
        struct stat info;
        // A dangling symbolic link still occupies the name, so lstat, not stat. When the
        // folder cannot be examined at all the first name is as good as any: writing will
        // report the real problem.
        if (::lstat(candidate.c_str(), &info) != 0) {
            return candidate;
        }
    }
}

void createDestinationFolder(const fs::path& file) {
    const fs::path folder = file.parent_path();
    if (!folder.empty()) {
        fs::create_directories(folder);
    }
}

namespace {

// ---------------------------------------------------------------------------------------------
// Rows in the byte layout each format stores.

void highBytes(const uint16_t* in, uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<uint8_t>(in[i] >> 8);
    }
}

void bigEndian(const uint16_t* in, uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = static_cast<uint8_t>(in[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(in[i] & 0xff);
    }
}

struct Picture {
    int width;
    int height;
    const PictureRows& rows;
    int bits;
    int dpi;
};

// ---------------------------------------------------------------------------------------------
// TIFF. libtiff reports failures through return values; its messages go to the log.

int tiffMessage(TIFF*, void*, const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    logWarning("TIFF ", module ? module : "", ": ", text);
    return 1;  // handled: keep libtiff from printing to standard error
}

// The disk starts on the file while it is encoded. Every few megabytes a thread of its own
// flushes what has been written so far to the disk, waiting for it as the final flush does;
// the encoding threads never wait for it, and it needs the processor hardly at all. The flush
// after the last strip (which stays: the file gets its name only once all of it is on disk)
// then finds little left to do. These flushes report a failed write only once, so a failure
// here fails the file.
class BackgroundFlush {
  public:
    explicit BackgroundFlush(int fd) : fd_(fd) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread: the final flush does all of it.
        }
    }
    ~BackgroundFlush() { finish(); }
    BackgroundFlush(const BackgroundFlush&) = delete;
    BackgroundFlush& operator=(const BackgroundFlush&) = delete;

    // The file now holds `end` bytes.
    void written(uint64_t end) {
        std::lock_guard guard(lock_);
        end_ = end;
        if (end_ >= flushed_ + kStep) {
            wake_.notify_one();
        }
    }

    // Waits for a flush under way and stops; the error of a failed flush, or 0.
    int finish() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        return error_;
    }

  private:
    static constexpr uint64_t kStep = uint64_t{32} << 20;

    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return stopping_ || end_ >= flushed_ + kStep; });
            if (stopping_ || error_ != 0) {
                return;
            }
            const uint64_t end = end_;
            guard.unlock();
            const int error = ::fdatasync(fd_) == 0 ? 0 : errno;
            guard.lock();
            error_ = error;
            flushed_ = end;
        }
    }

    int fd_;
    std::mutex lock_;
    std::condition_variable wake_;
    uint64_t end_ = 0;
    uint64_t flushed_ = 0;
    bool stopping_ = false;
    int error_ = 0;
    std::thread thread_;
};

// Encoded strips reach the file in order. A thread that finishes a strip while an earlier one
// is still being encoded leaves a copy of it here and goes on with its next strip instead of
// waiting; whoever writes the strip that is due also writes those waiting behind it. So no
// thread idles while another finishes its strip, and one thread at a time writes.
class OrderedStripWriter {
  public:
    OrderedStripWriter(TIFF* tif, BackgroundFlush& flush) : tif_(tif), flush_(flush) {}

    // Hands over strip `strip`, valid for the call. False once any strip failed.
    bool add(uint32_t strip, std::span<const uint8_t> encoded) {
        std::unique_lock guard(lock_);
        for (;;) {
            if (failed_) {
                return false;
            }
            if (strip == next_ && !writing_) {
                return writeFrom(guard, strip, encoded);
            }
            // Few strips wait at a time (a thread that is far ahead waits itself); the strip
            // that is due always may, or its writer could wait for it forever.
            if (strip == next_ || waiting_.size() < kMostWaiting) {
                waiting_.emplace(strip, std::vector<uint8_t>(encoded.begin(), encoded.end()));
                return true;
            }
            room_.wait(guard);
        }
    }

    // Stops the writing: a strip could not be made.
    void fail() {
        std::lock_guard guard(lock_);
        failed_ = true;
        room_.notify_all();
    }

    // Whether every one of `strips` strips is in the file.
    bool complete(uint32_t strips) const { return !failed_ && next_ == strips; }

  private:
    static constexpr std::size_t kMostWaiting = 8;

    // Writes `strip` and then every waiting strip that is due, the lock released meanwhile.
    bool writeFrom(std::unique_lock<std::mutex>& guard, uint32_t strip,
                   std::span<const uint8_t> encoded) {
        writing_ = true;
        std::vector<uint8_t> held;
        for (;;) {
            guard.unlock();
            const bool ok = writeStrip(strip, encoded);
            guard.lock();
            if (!ok) {
                failed_ = true;
                writing_ = false;
                room_.notify_all();
                return false;
            }
            next_ = strip + 1;
            room_.notify_all();
            auto due = waiting_.find(next_);
            if (due == waiting_.end()) {
                writing_ = false;
                return true;
            }
            held = std::move(due->second);
            waiting_.erase(due);
            strip = next_;
            encoded = held;
        }
    }

    bool writeStrip(uint32_t strip, std::span<const uint8_t> encoded) {
        const auto size = static_cast<tmsize_t>(encoded.size());
        if (TIFFWriteRawStrip(tif_, strip, const_cast<uint8_t*>(encoded.data()), size) != size) {
            return false;
        }
        flush_.written(TIFFGetStrileOffset(tif_, strip) + encoded.size());
        return true;
    }

    TIFF* tif_;
    BackgroundFlush& flush_;
    std::mutex lock_;
    std::condition_variable room_;
    std::map<uint32_t, std::vector<uint8_t>> waiting_;
    uint32_t next_ = 0;  // the first strip not yet written or being written
    bool writing_ = false;
    bool failed_ = false;
};

// Each thread encodes whole strips into memory, which the writer puts into the file in order.
bool writeStripsInParallel(TIFF* tif, const Picture& picture, const TiffStripLayout& layout,
                           BackgroundFlush& flush) {
    const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * (picture.bits / 8);
    const auto strips = static_cast<int>(TIFFNumberOfStrips(tif));
    OrderedStripWriter writer(tif, flush);
#pragma omp parallel if (strips > 1)
    {
        std::optional<LzwStripEncoder> encoder;
        // The strip's values, and for an 8-bit file their high bytes.
        std::vector<uint16_t> values;
        std::vector<uint8_t> narrowed;
        try {
            encoder.emplace(layout);
            values.resize(static_cast<std::size_t>(picture.width) * layout.rowsPerStrip);
            if (picture.bits == 8) {
                narrowed.resize(rowBytes * layout.rowsPerStrip);
            }
        } catch (const std::bad_alloc&) {
            encoder.reset();
        }
        bool going = true;
#pragma omp for schedule(dynamic, 1)
        for (int strip = 0; strip < strips; ++strip) {
            if (!going) {
                continue;  // the writer has failed: the rest is not needed
            }
            std::optional<std::span<const uint8_t>> encoded;
            try {
                if (encoder && encoder->isOpen()) {
                    const int first = strip * static_cast<int>(layout.rowsPerStrip);
                    const int count =
                        std::min(static_cast<int>(layout.rowsPerStrip), picture.height - first);
                    picture.rows(first, count, values.data());
                    std::span<uint8_t> stored(reinterpret_cast<uint8_t*>(values.data()),
                                              rowBytes * count);
                    if (picture.bits == 8) {
                        highBytes(values.data(), narrowed.data(),
                                  static_cast<std::size_t>(picture.width) * count);
                        stored = {narrowed.data(), rowBytes * count};
                    }
                    encoded = encoder->encode(static_cast<uint32_t>(strip), stored);
                }
                going = encoded && writer.add(static_cast<uint32_t>(strip), *encoded);
            } catch (const std::bad_alloc&) {
                going = false;
            }
            if (!going) {
                writer.fail();
            }
        }
    }
    return writer.complete(static_cast<uint32_t>(strips));
}

bool encodeTiff(int fd, const Picture& picture) {
    // libtiff closes the descriptor it was given; it gets its own so ours stays open for the
    // flush to disk and the naming that follow.
    const int tiffFd = ::dup(fd);
    if (tiffFd < 0) {
        return false;
    }
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) {
        ::close(tiffFd);
        return false;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffMessage, nullptr);
    TIFF* tif = TIFFFdOpenExt(tiffFd, "image", "w", options);
    TIFFOpenOptionsFree(options);
    if (!tif) {
        ::close(tiffFd);
        return false;
    }

    const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * (picture.bits / 8);
    // Strips of about 256 KiB: LZW restarts its dictionary per strip, which lets the strips be
    // encoded in parallel, and readers that load a strip at a time stay modest.
    const TiffStripLayout layout{
        static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height),
        static_cast<uint32_t>(std::max<std::size_t>(1, (256u << 10) / rowBytes)), picture.bits};
    bool ok = setStripLayoutTags(tif, layout) && TIFFSetField(tif, TIFFTAG_SOFTWARE, "Lumivex");
    if (ok && picture.dpi > 0) {
        ok = TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(picture.dpi)) &&
             TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(picture.dpi)) &&
             TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    const auto& profile = grayGamma22Profile();
    if (ok && !profile.empty()) {
        ok = TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()),
                          profile.data());
    }
    BackgroundFlush flush(fd);
    ok = ok && writeStripsInParallel(tif, picture, layout, flush);
    const int flushError = flush.finish();
    ok = ok && TIFFWriteDirectory(tif) == 1;
    TIFFClose(tif);
    if (flushError != 0) {
        errno = flushError;  // the reason the user is told
        return false;
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// PNG and JPEG report failures by a long jump back into the encoding function. Those
// functions create no object with a destructor after their setjmp, so the jump skips none.

void pngError(png_structp png, png_const_charp message) {
    logWarning("PNG ", message);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp message) {
    logWarning("PNG ", message);
}

bool encodePng(std::FILE* file, const Picture& picture, uint16_t* values, uint8_t* row) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!png) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    // Film grain fills the low bits, which no deflate level compresses much: the fast levels
    // cost a few percent in size and save about a quarter of the time of the default one.
    png_set_compression_level(png, 3);
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
                 static_cast<png_uint_32>(picture.height), picture.bits, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (picture.dpi > 0) {
        // PNG records pixels per metre.
        const auto perMetre = static_cast<png_uint_32>(picture.dpi / 0.0254 + 0.5);
        png_set_pHYs(png, info, perMetre, perMetre, PNG_RESOLUTION_METER);
    }
    const auto& profile = grayGamma22Profile();
    if (!profile.empty()) {
        png_set_iCCP(png, info, "Gray Gamma 2.2", PNG_COMPRESSION_TYPE_BASE, profile.data(),
                     static_cast<png_uint_32>(profile.size()));
    }
    png_write_info(png, info);
    for (int y = 0; y < picture.height; ++y) {
        picture.rows(y, 1, values);
        // PNG stores 16-bit samples most significant byte first.
        if (picture.bits == 8) {
            highBytes(values, row, static_cast<std::size_t>(picture.width));
        } else {
            bigEndian(values, row, static_cast<std::size_t>(picture.width));
        }
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

struct JpegErrorManager {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    logWarning("JPEG ", text);
    std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

void jpegOutputMessage(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    logWarning("JPEG ", text);
}

constexpr int kJpegQuality = 92;

bool encodeJpeg(std::FILE* file, const Picture& picture, uint16_t* values, uint8_t* row) {
    jpeg_compress_struct cinfo;
    JpegErrorManager errors;
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegErrorExit;
    errors.manager.output_message = jpegOutputMessage;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = static_cast<JDIMENSION>(picture.width);
    cinfo.image_height = static_cast<JDIMENSION>(picture.height);
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
    cinfo.write_JFIF_header = TRUE;
    if (picture.dpi > 0 && picture.dpi <= 65535) {
        cinfo.density_unit = 1;  // dots per inch
        cinfo.X_density = static_cast<UINT16>(picture.dpi);
        cinfo.Y_density = static_cast<UINT16>(picture.dpi);
    }
    jpeg_start_compress(&cinfo, TRUE);
    const auto& profile = grayGamma22Profile();
    if (!profile.empty()) {
        jpeg_write_icc_profile(&cinfo, profile.data(), static_cast<unsigned int>(profile.size()));
    }
    for (int y = 0; y < picture.height; ++y) {
        picture.rows(y, 1, values);
        highBytes(values, row, static_cast<std::size_t>(picture.width));
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// Runs a stdio-based encoder on a duplicate of `fd` and reports whether every byte reached the
// file descriptor.
template <class Encoder>
bool encodeThroughStdio(int fd, const Picture& picture, Encoder encoder) {
    const int streamFd = ::dup(fd);
    if (streamFd < 0) {
        return false;
    }
    std::FILE* file = ::fdopen(streamFd, "wb");
    if (!file) {
        ::close(streamFd);
        return false;
    }
    std::vector<char> buffer(1 << 20);
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    std::vector<uint16_t> values(static_cast<std::size_t>(picture.width));
    std::vector<uint8_t> row(static_cast<std::size_t>(picture.width) * (picture.bits / 8));
    bool ok = encoder(file, picture, values.data(), row.data());
    ok = std::fflush(file) == 0 && ok && !std::ferror(file);
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

// "Could not write Scan 1.png: No space left on device." — the system's words for the failure,
// so the user can tell a full disk from a missing permission; just the sentence without one.
std::string withReason(const std::string& sentence, int error) {
    if (error == 0) {
        return sentence + ".";
    }
    return sentence + ": " + std::strerror(error) + ".";
}

// "Scan 3.tif" -> "Scan 4.tif"; a name without a counter gets " 1" ("photo.png" ->
// "photo 1.png"), following the naming of nextFilePath.
fs::path nextCandidate(const fs::path& path) {
    const std::string stem = path.stem().string();
    const std::string extension = path.extension().string();
    const std::size_t blank = stem.rfind(' ');
    std::string base = stem;
    unsigned long long next = 1;
    if (blank != std::string::npos && blank + 1 < stem.size() && stem.size() - blank - 1 <= 18 &&
        stem.find_first_not_of("0123456789", blank + 1) == std::string::npos) {
        base = stem.substr(0, blank);
        next = std::stoull(stem.substr(blank + 1)) + 1;
    }
    return path.parent_path() / (base + " " + std::to_string(next) + extension);
}

}  // namespace

fs::path writeImage(int width, int height, std::span<const uint16_t> pixels,
                    const fs::path& destination, OutputFormat format, int bitDepth, int dpi,
                    ExistingFile existing, const std::function<bool()>& cancelled) {
    const std::size_t count = static_cast<std::size_t>(std::max(width, 0)) *
                              static_cast<std::size_t>(std::max(height, 0));
    if (pixels.size() < count) {
        throw ScannerError::scan("Could not create the image file.");
    }
    const PictureRows copy = [&](int first, int rows, uint16_t* out) {
        const std::size_t w = static_cast<std::size_t>(width);
        std::memcpy(out, pixels.data() + static_cast<std::size_t>(first) * w,
                    static_cast<std::size_t>(rows) * w * sizeof(uint16_t));
    };
    return writeImage(width, height, copy, destination, format, bitDepth, dpi, existing, cancelled);
}

fs::path writeImage(int width, int height, const PictureRows& rows, const fs::path& destination,
                    OutputFormat format, int bitDepth, int dpi, ExistingFile existing,
                    const std::function<bool()>& cancelled) {
    const int bits = writtenBitDepth(format, bitDepth);
    if ((bits != 8 && bits != 16) || width <= 0 || height <= 0 || !rows) {
        throw ScannerError::scan("Could not create the image file.");
    }
    const bool replace = existing == ExistingFile::replace;
    PendingFile file(destination.parent_path(),
                     replace ? PendingFile::Kind::named : PendingFile::Kind::unnamedWherePossible);
    if (!file.isOpen()) {
        logWarning("Could not create a file in ", destination.parent_path().string(), ": ",
                   std::strerror(file.openError()));
        throw ScannerError::scan(withReason("Could not create the image file", file.openError()));
    }

    const Picture picture{width, height, rows, bits, dpi};
    // The encoders report only success; the system's reason for a failed write (a full disk,
    // a file-size limit) is the errno the failing call left, so it is cleared first.
    errno = 0;
    bool ok = false;
    switch (format) {
        case OutputFormat::tiff:
            ok = encodeTiff(file.fd(), picture);
            break;
        case OutputFormat::png:
            ok = encodeThroughStdio(file.fd(), picture, encodePng);
            break;
        case OutputFormat::jpeg:
            ok = encodeThroughStdio(file.fd(), picture, encodeJpeg);
            break;
    }
    auto failure = [](const fs::path& name, int error) {
        return ScannerError::scan(withReason("Could not write " + name.filename().string(), error));
    };
    if (!ok || !file.finishWriting()) {
        const int error = errno;
        logWarning("Could not write ", destination.string(), ": ",
                   error != 0 ? std::strerror(error) : "the encoder failed");
        throw failure(destination, error);
    }
    if (cancelled && cancelled()) {
        return {};  // the pending file removes itself
    }

    // A name can be taken between choosing it and finishing the file (a second scan, another
    // program). Such a file is never replaced: the picture takes the next free name instead.
    fs::path name = destination;
    for (int attempt = 0; attempt < 100000; ++attempt) {
        const int error = file.publish(name, replace);
        if (error == 0) {
            return name;
        }
        if (error != EEXIST) {
            logWarning("Could not name the image file ", name.string(), ": ", std::strerror(error));
            throw failure(name, error);
        }
        name = nextCandidate(name);
    }
    throw failure(destination, EEXIST);
}

}  // namespace lumivex
