/*
 * Finds the pupil circle on the subsampled grid from a coarse centre. refine_pupil_circle_from
 * sums edge magnitude by distance into an inward profile, cuts lid edges and large radii, and
 * hands it to choose_pupil_radius. That function splits the profile into peak segments and scores
 * each by ln_q8 of its mass times its height. The vote slices for radii near the choice are then
 * smoothed in a window around the centre, and their strongest cell gives centre and radius
 * together. refine_pupil_circle adapts full slice maps to the window callback through
 * copy_slice_window. All working memory comes from the context's arena and is handed back before
 * each return.
 */
#include "RadialProfile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "LocalisationPrimitives.h"

namespace voq3 {

// Indexed only with values below 256, which the halving loop in ln_q8 guarantees.
const uint16_t log_table[256] = {
    0,    0,    177,  281,  355,  412,  459,  498,  532,  562,  589,  614,  636,  657,  676,  693,
    710,  725,  740,  754,  767,  779,  791,  803,  814,  824,  834,  844,  853,  862,  871,  879,
    887,  895,  903,  910,  917,  924,  931,  938,  944,  951,  957,  963,  969,  975,  980,  986,
    991,  996,  1001, 1007, 1012, 1016, 1021, 1026, 1030, 1035, 1039, 1044, 1048, 1052, 1057, 1061,
    1065, 1069, 1073, 1076, 1080, 1084, 1088, 1091, 1095, 1098, 1102, 1105, 1109, 1112, 1115, 1119,
    1122, 1125, 1128, 1131, 1134, 1137, 1140, 1143, 1146, 1149, 1152, 1155, 1158, 1160, 1163, 1166,
    1168, 1171, 1174, 1176, 1179, 1181, 1184, 1186, 1189, 1191, 1194, 1196, 1199, 1201, 1203, 1206,
    1208, 1210, 1212, 1215, 1217, 1219, 1221, 1223, 1226, 1228, 1230, 1232, 1234, 1236, 1238, 1240,
    1242, 1244, 1246, 1248, 1250, 1252, 1254, 1256, 1258, 1260, 1261, 1263, 1265, 1267, 1269, 1270,
    1272, 1274, 1276, 1278, 1279, 1281, 1283, 1284, 1286, 1288, 1289, 1291, 1293, 1294, 1296, 1298,
    1299, 1301, 1302, 1304, 1306, 1307, 1309, 1310, 1312, 1313, 1315, 1316, 1318, 1319, 1321, 1322,
    1324, 1325, 1327, 1328, 1329, 1331, 1332, 1334, 1335, 1336, 1338, 1339, 1341, 1342, 1343, 1345,
    1346, 1347, 1349, 1350, 1351, 1353, 1354, 1355, 1356, 1358, 1359, 1360, 1361, 1363, 1364, 1365,
    1366, 1368, 1369, 1370, 1371, 1372, 1374, 1375, 1376, 1377, 1378, 1380, 1381, 1382, 1383, 1384,
    1385, 1387, 1388, 1389, 1390, 1391, 1392, 1393, 1394, 1395, 1397, 1398, 1399, 1400, 1401, 1402,
    1403, 1404, 1405, 1406, 1407, 1408, 1409, 1410, 1411, 1412, 1413, 1415, 1416, 1417, 1418, 1419,
};

int32_t ln_q8(uint32_t v) {
    // 45426 / 65536 is ln 2: halve v until the table covers it and count what was shifted out.
    uint32_t acc = 0;
    // After the step for o, v is below 2^(o+7), so it ends below 256. Example: v = 1000 shifts
    // only at o = 2 (1000 ≥ 512), leaving 250, and adds (2 × 45426) >> 8 = 354, about 256 ln 4, to
    // log_table[250]. Shifted-out bits are dropped, so the result can fall a little short.
    for (uint32_t o = 16; o >= 1; o >>= 1) {
        if (v >= (uint32_t{1} << (o + 7))) {
            v >>= o;
            acc += o * 45426u;
        }
    }
    return static_cast<int32_t>((acc >> 8) + log_table[v]);
}

namespace {

// One slot is kept for the run still open at the profile's end, so the scan closes at most 31
// segments.
constexpr int32_t kMaxSegments = 32;

// Working arrays of the radius choice, taken from the arena in one piece.
struct Segments {
    // sum and position are indexed by segment number: the run's total above the floor and the
    // first bin holding its highest value.
    int32_t sum[kMaxSegments];
    int32_t position[kMaxSegments];
    int64_t score[kMaxSegments];  // of the kept segments, in keep order
    int32_t kept[kMaxSegments];   // segment numbers of the kept segments
};

}  // namespace

// p is changed in place (its dips are zeroed), and the cap fallback reads that changed profile. c
// is indexed by radius, so it needs nb entries.
int32_t choose_pupil_radius(stage_context* context, int32_t* p, const int32_t* c, int32_t nb,
                            int32_t* radius, int32_t* support, int32_t* score, int32_t radiusCap) {
    auto* seg = static_cast<Segments*>(arena_calloc(context->arena, 1, sizeof(Segments)));
    if (seg == nullptr) return -100;

    int32_t mx = nb > 0 ? p[0] : 0;
    for (int32_t i = 1; i < nb; ++i) mx = std::max(mx, p[i]);
    // Bins at or below a sixteenth of the highest one separate segments; a highest bin of 800 sets
    // the floor at 50.
    const int32_t thr = mx / 16;

    // Dips between two higher bins on either side split peaks that touch.
    for (int32_t i = 2; i <= nb - 3; ++i) {
        // Only bins above the floor are cut to 0, so a cut leaves a gap between two runs.
        if (p[i] > thr && p[i] < p[i - 2] && p[i] < p[i - 1] && p[i] < p[i + 1] &&
            p[i] < p[i + 2]) {
            p[i] = 0;
        }
    }

    int32_t closed = 0;
    int64_t sum = 0;
    int32_t peak = 0;
    int32_t position = 0;
    bool open = false;
    int32_t i = 0;
    while (i < nb && p[i] <= thr) ++i;
    // A bin at or below the floor closes the current run; strict > keeps the first bin of a run's
    // highest value as its position.
    for (; i < nb && closed < kMaxSegments - 1; ++i) {
        if (p[i] > thr) {
            if (!open || p[i] > peak) {
                peak = p[i];
                position = i;
            }
            open = true;
            sum += p[i];
        } else {
            if (sum > 0) {
                seg->sum[closed] = static_cast<int32_t>(sum);
                seg->position[closed] = position;
                ++closed;
            }
            sum = 0;
            open = false;
        }
    }
    // The run still open at the end takes part as segment `closed` (empty when there is none).
    seg->sum[closed] = open ? static_cast<int32_t>(sum) : 0;
    seg->position[closed] = open ? position : 0;
    int32_t count = closed + 1;

    // The first of equal largest sums wins.
    int32_t largest = 0;
    for (int32_t s = 1; s < count; ++s) {
        if (seg->sum[s] > seg->sum[largest]) largest = s;
    }
    // Rings beyond an oversized main ring (the iris, or lids and lashes) are not the pupil.
    if (seg->position[largest] > radiusCap && largest + 1 < closed) count = largest + 1;

    // Segments with no more than 2% of the largest sum drop out; a largest sum of 5000 cuts at
    // 100. A kept segment scores 256 ln(sum) × peak / 256, so sum 1000 with peak 200 scores about
    // 6.9 × 200 ≈ 1380.
    const int32_t keepAbove = seg->sum[largest] / 50;
    int32_t k = 0;
    for (int32_t s = 0; s < count; ++s) {
        if (seg->sum[s] <= keepAbove) continue;
        seg->kept[k] = s;
        seg->score[k] =
            (int64_t{ln_q8(static_cast<uint32_t>(seg->sum[s]))} * p[seg->position[s]]) >> 8;
        ++k;
    }

    int64_t chosenScore = 0;
    int32_t chosenRadius = 0;
    int32_t chosenSupport = 0;
    // With no kept segment, radius and support are 0 and the score is -c[0]; with one, that
    // segment alone decides, less the outward material up to its radius.
    if (k <= 1) {
        const int32_t s = k == 1 ? seg->kept[0] : -1;
        chosenRadius = s >= 0 ? seg->position[s] : 0;
        chosenSupport = s >= 0 ? seg->sum[s] : 0;
        chosenScore = int64_t{chosenSupport} - c[chosenRadius];
    } else {
        int32_t first = 0;  // indices into the kept list
        int32_t second = 1;
        // b is the best score; before is the best score inside it and after the best outside it.
        // When before beats a quarter of after, the partner is the inner segment with the largest
        // distance-times-score product, otherwise the next-best score anywhere.
        if (k >= 3) {
            int32_t b = 0;
            for (int32_t j = 1; j < k; ++j) {
                if (seg->score[j] > seg->score[b]) b = j;
            }
            int64_t before = 0;
            for (int32_t j = 0; j < b; ++j) {
                if (j == 0 || seg->score[j] > before) before = seg->score[j];
            }
            int64_t after = 0;
            for (int32_t j = b + 1; j < k; ++j) after = std::max(after, seg->score[j]);
            int32_t t = -1;
            if (b > 0 && 4 * before > after) {
                // A strong ring inside the best one: take the inner one that is farthest off.
                const int32_t bPosition = seg->position[seg->kept[b]];
                int64_t best = 0;
                for (int32_t j = 0; j < b; ++j) {
                    const int64_t v =
                        int64_t{std::abs(seg->position[seg->kept[j]] - bPosition)} * seg->score[j];
                    if (t < 0 || v > best) {
                        best = v;
                        t = j;
                    }
                }
            } else {
                for (int32_t j = 0; j < k; ++j) {
                    if (j == b) continue;
                    if (t < 0 || seg->score[j] > seg->score[t]) t = j;
                }
            }
            first = b;
            second = t;
        }
        const int32_t a = seg->kept[first];
        const int32_t d = seg->kept[second];
        // The pair's inner ring gives radius and support; the outer ring only adds to the score.
        const int32_t inner = seg->position[a] < seg->position[d] ? a : d;
        const int32_t outer = inner == a ? d : a;
        chosenRadius = seg->position[inner];
        chosenSupport = seg->sum[inner];
        // Outward edge material inside the outer ring speaks against the pair.
        chosenScore = int64_t{seg->sum[inner]} + seg->sum[outer] - c[seg->position[outer]];
    }

    // The fallback takes the highest local peak at radii 1 to radiusCap - 1, the first on ties; if
    // there is none, radius, support and score all become 0.
    if (chosenRadius > radiusCap) {
        // A flat stretch of zeros is a local peak too: the first one found counts.
        bool found = false;
        int32_t best = 0;
        int32_t at = 0;
        for (int32_t j = 1; j <= radiusCap - 1 && j + 1 < nb; ++j) {
            if (p[j - 1] <= p[j] && p[j] >= p[j + 1] && (!found || p[j] > best)) {
                found = true;
                best = p[j];
                at = j;
            }
        }
        chosenRadius = at;
        chosenSupport = best;
        chosenScore = best;
    }

    *radius = chosenRadius;
    *support = chosenSupport;
    *score = static_cast<int32_t>(chosenScore);
    arena_free(context->arena, seg);
    return 0;
}

namespace {

// n is the cell count of one slice, so slice k starts k × n cells in.
struct full_slices {
    const int32_t* slices;
    int32_t width;
    size_t n;
};

// Rows are copied without clipping, so the requested window must lie inside the slice.
void copy_slice_window(void* state, int32_t k, int32_t x0, int32_t y0, int32_t w, int32_t h,
                       int32_t* window) {
    const auto* full = static_cast<const full_slices*>(state);
    const int32_t* slice = full->slices + static_cast<size_t>(k) * full->n;
    for (int32_t y = 0; y < h; ++y) {
        std::memcpy(window + static_cast<size_t>(y) * w,
                    slice + static_cast<size_t>(y0 + y) * full->width + x0,
                    static_cast<size_t>(w) * sizeof(int32_t));
    }
}

}  // namespace

int32_t refine_pupil_circle(stage_context* context, const int32_t* gx, const int32_t* gy,
                            const int32_t* magnitude, const int32_t* slices, int32_t width,
                            int32_t height, int32_t cx, int32_t cy, int32_t rmin, int32_t rmax,
                            int32_t* circleX, int32_t* circleY, int32_t* circleRadius,
                            int32_t subsampleFactor, int32_t* score, int32_t radiusCap) {
    // Negative sizes count as 0 cells; refine_pupil_circle_from rejects them before any slice is
    // read.
    full_slices full{
        slices, width,
        static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0))};
    return refine_pupil_circle_from(
        context, gx, gy, magnitude, slice_window_source{copy_slice_window, &full}, width, height,
        cx, cy, rmin, rmax, circleX, circleY, circleRadius, subsampleFactor, score, radiusCap);
}

int32_t refine_pupil_circle_from(stage_context* context, const int32_t* gx, const int32_t* gy,
                                 const int32_t* magnitude, const slice_window_source& source,
                                 int32_t width, int32_t height, int32_t cx, int32_t cy,
                                 int32_t rmin, int32_t rmax, int32_t* circleX, int32_t* circleY,
                                 int32_t* circleRadius, int32_t subsampleFactor, int32_t* score,
                                 int32_t radiusCap) {
    // The factor divides in the radius weighting.
    if (subsampleFactor < 1 || width < 1 || height < 1) return -99;
    Arena* arena = context->arena;
    // Profiles cover distances 0 to half: 120 x 90 gives half 45 and 46 bins.
    const int32_t half = std::min(width, height) / 2;
    const int32_t nb = half + 1;
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);

    auto* inward = static_cast<int32_t*>(arena_calloc(arena, nb, sizeof(int32_t)));
    auto* outward = static_cast<int32_t*>(arena_calloc(arena, nb, sizeof(int32_t)));
    // A working magnitude plane: pass one zeroes rejected edges and pass two lid edges, so each
    // later pass sees only what survived.
    auto* copy = static_cast<int32_t*>(arena_alloc(arena, n * sizeof(int32_t)));
    // Hands the three buffers back in reverse order. copy is set to nullptr once handed back
    // early, so later calls no longer pass the freed block.
    auto release = [&] {
        arena_free(arena, copy);
        arena_free(arena, outward);
        arena_free(arena, inward);
    };
    if (inward == nullptr || outward == nullptr || copy == nullptr) {
        release();
        return -100;
    }
    std::memcpy(copy, magnitude, n * sizeof(int32_t));

    // Edges pointing at the centre build the inward profile; edges pointing well away from it
    // (more than 60 degrees off) the outward one.
    for (int32_t y = 1; y <= height - 2; ++y) {
        for (int32_t x = 1; x <= width - 2; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            const int32_t m = copy[i];
            if (m == 0) continue;
            const radial_measure r = measure_radial(x, y, cx, cy, gx[i], gy[i]);
            // inRange keeps the bin below half, inside the nb bins; edges at or inside rmin go
            // into no profile.
            const bool inRange = rmin < r.distance && r.distance < half;
            if (!supports_pupil_circle(r)) {
                if (inRange && r.miss > r.distanceSquared) outward[r.distance] += m;
                copy[i] = 0;
            } else if (inRange) {
                inward[r.distance] += m;
            }
        }
    }

    int32_t rc = smooth_profile(context, inward, nb, 2);
    if (rc < 0) {
        release();
        return rc;
    }
    int32_t u = 0;
    int64_t total = 0;
    for (int32_t j = 0; j < nb; ++j) {
        if (inward[j] > inward[u]) u = j;
        total += inward[j];
    }
    // hw grows from the highest bin u until the window holds over half of all mass, a side drops
    // under a quarter of the peak, or a second peak rises on the right. Example: u = 30 with peak
    // 400, bin 25 being the first under 100, gives hw = 5 and outer = 35.
    int32_t hw = std::min(u, nb - u);
    int64_t acc = 0;
    for (int32_t j = 1; j < hw; ++j) {
        acc += int64_t{inward[u - j]} + inward[u + j];
        const int32_t next = u + j + 1 < nb ? inward[u + j + 1] : 0;
        const bool localPeak = inward[u + j] > inward[u + j - 1] && inward[u + j] > next;
        if (acc > total / 2 || inward[u + j] < (inward[u] >> 2) ||
            inward[u - j] < (inward[u] >> 2) || localPeak) {
            hw = j;
            break;
        }
    }
    const int32_t outer = u + hw;

    // Beyond the main peak, edges above and below the centre are mostly lids and lashes.
    for (int32_t y = 1; y <= height - 2; ++y) {
        for (int32_t x = 1; x <= width - 2; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            const int32_t m = copy[i];
            if (m == 0) continue;
            const int32_t dx = x - cx;
            const int32_t dy = y - cy;
            // A rounded Euclidean distance; only edges lying more above or below the centre than
            // beside it are removed, so side edges beyond the peak stay.
            const int32_t p =
                static_cast<int32_t>(round_sqrt(static_cast<uint32_t>(dx * dx + dy * dy)));
            if (p > outer && std::abs(cy - y) > std::abs(x - cx)) {
                if (rmin < p && p < half) inward[p] -= m;
                copy[i] = 0;
            }
        }
    }
    arena_free(arena, copy);
    copy = nullptr;

    // Large radii are penalised in proportion to their size.
    const int32_t weight = 80 / subsampleFactor;
    for (int32_t m = 1; m < nb; ++m) {
        if (m > 100 / subsampleFactor) {
            inward[m] = static_cast<int32_t>(int64_t{inward[m]} * weight / m);
        }
    }
    rc = smooth_profile(context, inward, nb, 2);
    if (rc < 0) {
        release();
        return rc;
    }
    // The running total is added as uint32, so a large total wraps instead of overflowing a signed
    // add.
    for (int32_t j = 1; j <= half; ++j) {
        outward[j] = static_cast<int32_t>(static_cast<uint32_t>(outward[j]) +
                                          static_cast<uint32_t>(outward[j - 1]));
    }

    int32_t radius = 0;
    int32_t support = 0;
    int32_t chosenScore = 0;
    rc = choose_pupil_radius(context, inward, outward, nb, &radius, &support, &chosenScore,
                             radiusCap);
    if (rc < 0) {
        release();
        return rc;
    }

    // The chosen peak's half-width stops when the window holds over three quarters of the support
    // or a side falls under an eighth of the peak; radius 0 gives w2 = 0 and an empty slice range.
    int32_t w2 = std::min(radius, nb - radius);
    acc = 0;
    for (int32_t j = 1; j < w2; ++j) {
        acc += int64_t{inward[radius - j]} + inward[radius + j];
        if (acc > (3 * int64_t{support}) / 4 || inward[radius + j] < (inward[radius] >> 3) ||
            inward[radius - j] < (inward[radius] >> 3)) {
            w2 = j;
            break;
        }
    }
    release();

    const int32_t x0 = std::max(0, cx - 10);
    const int32_t x1 = std::min(cx + 10, width - 1);
    const int32_t y0 = std::max(0, cy - 10);
    const int32_t y1 = std::min(cy + 10, height - 1);
    const int32_t w = x1 - x0 + 1;
    const int32_t h = y1 - y0 + 1;
    // Slice k holds radius rmin + 2k, and kEnd is exclusive: rmin 10, radius 30 and w2 4 give
    // slices 8 to 11, radii 26 to 32.
    const int32_t sliceCount = (rmax - rmin) / 2 + 1;
    const int32_t kFirst = std::max(0, (radius - w2 - rmin) / 2);
    const int32_t kEnd = std::min((radius + w2 - rmin) / 2, sliceCount);

    uint32_t best = 0;
    int32_t bx = 0;
    int32_t by = 0;
    int32_t bk = 0;
    // With no slice or cell to scan, the circle falls back to (x0, y0) with radius rmin.
    if (w > 0 && h > 0 && kFirst < kEnd) {
        auto* window = static_cast<int32_t*>(
            arena_alloc(arena, static_cast<size_t>(w) * static_cast<size_t>(h) * sizeof(int32_t)));
        if (window == nullptr) return -100;
        for (int32_t k = kFirst; k < kEnd; ++k) {
            source.fill(source.state, k, x0, y0, w, h, window);
            rc = convolve_map(context, window, w, h, smooth5_kernel, 5);
            if (rc < 0) {
                arena_free(arena, window);
                return rc;
            }
            // Cells within 4 of the window's edge are skipped, leaving 13 x 13 of a full 21 x 21
            // window; >= lets the last equal maximum win, by slice, then row, then column.
            for (int32_t y = 4; y < h - 4; ++y) {
                for (int32_t x = 4; x < w - 4; ++x) {
                    const uint32_t v =
                        static_cast<uint32_t>(window[static_cast<size_t>(y) * w + x]);
                    if (v >= best) {
                        best = v;
                        bx = x;
                        by = y;
                        bk = k;
                    }
                }
            }
        }
        arena_free(arena, window);
    }

    *circleX = x0 + bx;
    *circleY = y0 + by;
    *circleRadius = rmin + 2 * bk;
    *score = chosenScore;
    return 0;
}

}  // namespace voq3
