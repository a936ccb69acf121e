/* The libvips anchor of bench/anchors.sh: the same work as Lumivex's grey + levels + tone +
 * 16-bit LZW TIFF, as one libvips pipeline. The grainy RGB frame (raw 16-bit samples) is
 * mapped from disk; the grey (mean of the bands) feeds a histogram over the frame inside a 3 %
 * margin, whose 0.1 and 99.9 percentiles set a negative's inverted tone curve, applied as a
 * 65536-entry look-up table while the picture streams into the LZW TIFF with the horizontal
 * predictor. Prints the best wall time of three runs in seconds.
 *
 * Usage: vips_grey_levels_tone RAW WIDTH HEIGHT OUT.tif */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <vips/vips.h>

static int run(const char* raw, int width, int height, const char* out) {
    VipsImage* bytes;
    VipsImage* rgb;
    VipsImage* grey;
    VipsImage* inner;
    VipsImage* hist;
    if (vips_rawload(raw, &bytes, width, height, 6, NULL) ||
        vips_copy(bytes, &rgb, "bands", 3, "format", VIPS_FORMAT_USHORT, "interpretation",
                  VIPS_INTERPRETATION_RGB16, NULL) ||
        vips_bandmean(rgb, &grey, NULL) ||
        vips_crop(grey, &inner, width * 3 / 100, height * 3 / 100, width * 94 / 100,
                  height * 94 / 100, NULL) ||
        vips_hist_find(inner, &hist, NULL)) {
        return -1;
    }
    size_t size;
    unsigned int* counts = vips_image_write_to_memory(hist, &size);
    const int bins = (int)(size / sizeof(unsigned int));
    double total = 0;
    for (int i = 0; i < bins; ++i) {
        total += counts[i];
    }
    double running = 0;
    int low = 0, high = bins - 1;
    for (int i = 0; i < bins; ++i) {
        running += counts[i];
        if (running <= total * 0.001) {
            low = i;
        }
        if (running < total * 0.999) {
            high = i + 1;
        }
    }
    g_free(counts);

    /* Negative: dense (bright in the scan) becomes dark, with a gamma of 1/2.2. */
    static unsigned short table[65536];
    const double range = high > low ? high - low : 1;
    for (int v = 0; v < 65536; ++v) {
        double t = (high - v) / range;
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        table[v] = (unsigned short)(65535 * pow(t, 1 / 2.2) + 0.5);
    }
    VipsImage* lut = vips_image_new_from_memory(table, sizeof(table), 65536, 1, 1,
                                                VIPS_FORMAT_USHORT);
    VipsImage* toned;
    if (!lut || vips_maplut(grey, &toned, lut, NULL) ||
        vips_tiffsave(toned, out, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_LZW, "predictor",
                      VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, NULL)) {
        return -1;
    }
    g_object_unref(toned);
    g_object_unref(lut);
    g_object_unref(hist);
    g_object_unref(inner);
    g_object_unref(grey);
    g_object_unref(rgb);
    g_object_unref(bytes);
    return 0;
}

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) || argc != 5) {
        fprintf(stderr, "usage: %s RAW WIDTH HEIGHT OUT.tif\n", argv[0]);
        return 2;
    }
    /* Every run computes afresh: no operation is answered from libvips' cache. */
    vips_cache_set_max(0);
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const gint64 start = g_get_monotonic_time();
        if (run(argv[1], atoi(argv[2]), atoi(argv[3]), argv[4])) {
            vips_error_exit(NULL);
        }
        const double seconds = (g_get_monotonic_time() - start) / 1e6;
        best = seconds < best ? seconds : best;
    }
    printf("%.3f\n", best);
    return 0;
}
