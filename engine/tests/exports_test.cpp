// The exports through the shared library: every argument check in its order, then the work.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "EngineTesting.h"
#include "keys.h"
#include "records.h"
#include "voq3_engine.h"

namespace {

using voq3::DeserializedFeatures;

// Shorthand for the two failure codes; the misaligned code is kept apart so the tables below show
// which of two faults is reported first.
constexpr int32_t INV = VOQ3_E_INVALID_ARGUMENT;
constexpr int32_t MIS = VOQ3_E_MISALIGNED;

// 8-byte aligned storage with a deliberately misaligned view 4 bytes in.
template <size_t N>
struct Storage {
    // The 16 spare bytes leave room for N bytes after either view: the misaligned one starts at 4
    // and ends at N + 4, inside N + 16.
    alignas(16) uint8_t bytes[N + 16];
    void* aligned() { return bytes; }
    // The array is 16-byte aligned, so 4 bytes in is never a multiple of 8 and every object placed
    // here is misaligned.
    void* misaligned() { return bytes + 4; }
};

// Version type 1 and type 2 return different records, and no other type is accepted. The size
// argument must be exactly 16, since 15 and 17 are both refused.
TEST(EngineExports, VersionAndSizeQueries) {
    voq3_version v{};
    EXPECT_EQ(voq3_get_version(1, &v, 16), VOQ3_OK);
    EXPECT_EQ(v.major, 3u);
    EXPECT_EQ(v.minor, 30u);
    EXPECT_EQ(v.patch, 0u);
    EXPECT_EQ(v.date, 20191231u);
    EXPECT_EQ(voq3_get_version(2, &v, 16), VOQ3_OK);
    EXPECT_EQ(v.major, 3u);
    EXPECT_EQ(v.minor, 1u);
    EXPECT_EQ(v.date, 20151102u);
    for (int32_t type : {0, 3, -1}) EXPECT_EQ(voq3_get_version(type, &v, 16), INV) << type;
    for (size_t size : {0, 15, 17}) EXPECT_EQ(voq3_get_version(1, &v, size), INV) << size;
    EXPECT_EQ(voq3_get_version(1, nullptr, 16), INV);
    // A bad type and a null output together still give INV, whichever of the two is checked first.
    EXPECT_EQ(voq3_get_version(7, nullptr, 16), INV);

    size_t size = 0;
    EXPECT_EQ(voq3_get_max_features_size(nullptr), INV);
    EXPECT_EQ(voq3_get_max_features_size(&size), VOQ3_OK);
    EXPECT_EQ(size, 2048u);
    EXPECT_EQ(voq3_get_deserialized_features_size(nullptr), INV);
    EXPECT_EQ(voq3_get_deserialized_features_size(&size), VOQ3_OK);
    EXPECT_EQ(size, 1608u);

    // Size parameter mapped to its working set, with 0 marking a refused value. The accepted range
    // is 121 to 339: 121 through 199 need 0xF00000 bytes, and 200 through 339 need 0x800000. The
    // ends 120 and 340 are the first refused values on each side.
    const std::pair<int32_t, size_t> workingSets[] = {
        {120, 0}, {121, 0xF00000}, {199, 0xF00000}, {200, 0x800000}, {339, 0x800000}, {340, 0}};
    for (auto [sizeParameter, expected] : workingSets) {
        const voq3_params params{12, sizeParameter, 6};
        // The output is preset to 77 so that a refused call which still wrote the size is caught
        // on the next line.
        size = 77;
        EXPECT_EQ(voq3_get_extraction_working_set_size(&size, &params), expected ? VOQ3_OK : INV)
            << sizeParameter;
        EXPECT_EQ(size, expected ? expected : 77u) << sizeParameter;
        EXPECT_EQ(voq3_get_extraction_working_set_size(nullptr, &params), INV);
    }
    EXPECT_EQ(voq3_get_extraction_working_set_size(&size, nullptr), INV);
}

// One argument list for the extraction export. The defaults pass every check: a 640 by 480 frame,
// exactly 2048 and 32 bytes of output, and 0x800000 bytes of working set. The pointers stay unset
// until EngineExtraction::Valid fills them, so each case changes only one or two fields.
struct ExtractCall {
    const uint8_t* image;
    int32_t width = 640;
    int32_t height = 480;
    uint8_t* features;
    size_t featuresSize = 2048;
    size_t* featuresLength;
    voq3_eye_info* eyeInfo;
    size_t eyeInfoSize = 32;
    void* workingSet;
    size_t workingSetSize = 0x800000;
    const voq3_params* params;
    // A null images pointer means no crop is requested, which the valid case relies on.
    const voq3_images* images = nullptr;

    int32_t Run() const {
        return voq3_extract_features_with_images(image, width, height, features, featuresSize,
                                                 featuresLength, eyeInfo, eyeInfoSize, workingSet,
                                                 workingSetSize, params, images);
    }
};

class EngineExtraction : public ::testing::Test {
public:
    // A flat frame, on which every accepted case below expects VOQ3_NO_CODE rather than a real
    // template.
    std::vector<uint8_t> image = std::vector<uint8_t>(640 * 480, 90);
    // Stored as uint64_t so the data is 8-byte aligned. It holds 0xF00000 bytes for the fine mode
    // plus two words of the 0x11 pattern, which the wipe test checks are left alone.
    std::vector<uint64_t> workingSet = std::vector<uint64_t>(0xF00000 / 8 + 2, 0x1111111111111111);
    uint8_t features[2048] = {};
    size_t featuresLength = 0;
    voq3_eye_info eyeInfo{};
    // Size parameters: 200 needs the 0x800000 set and 150 needs 0xF00000. 120 and 340 lie just
    // outside the accepted range.
    voq3_params coarse{12, 200, 6};
    voq3_params fine{12, 150, 6};
    voq3_params tooSmall{12, 120, 6};
    voq3_params tooLarge{12, 340, 6};
    uint8_t crop[320 * 240] = {};
    // Its first field is 0, which the "crop of width 0" case expects to be refused. Other cases
    // overwrite this member before using it.
    voq3_images badImages{0, 240, crop, nullptr};
    // No image pointers, together with sizes that would fail if checked; the "no image wanted"
    // case expects them to be ignored.
    voq3_images unwanted{100000, -5, nullptr, nullptr};

    ExtractCall Valid() {
        ExtractCall c;
        c.image = image.data();
        c.features = features;
        c.featuresLength = &featuresLength;
        c.eyeInfo = &eyeInfo;
        c.workingSet = workingSet.data();
        c.params = &coarse;
        return c;
    }
    // Four bytes into the working set, so the buffer is still large enough but the pointer is not
    // 8-byte aligned.
    uint8_t* Misaligned() { return reinterpret_cast<uint8_t*>(workingSet.data()) + 4; }
};

// The pairs of faults fix the order wherever it is tested. A null image or null features gives INV
// ahead of a misaligned working set, and misalignment gives MIS ahead of null or out-of-range
// params. The frame may be 640 by 480 or 480 by 640, but 641x1, 640x481 and 481x481 all fail. The
// features size must be exactly 2048. The eye info size is checked only when eye info is passed,
// and the features length pointer may be null.
TEST_F(EngineExtraction, ArgumentChecksInTheirOrder) {
    struct Case {
        const char* name;
        void (*change)(ExtractCall&, EngineExtraction&);
        int32_t expected;
    };
    const Case cases[] = {
        {"valid", [](ExtractCall&, EngineExtraction&) {}, VOQ3_NO_CODE},
        {"image null", [](ExtractCall& c, EngineExtraction&) { c.image = nullptr; }, INV},
        {"image null, everything else wrong too",
         [](ExtractCall& c, EngineExtraction& t) {
             c.image = nullptr;
             c.workingSet = t.Misaligned();
         },
         INV},
        {"width 0", [](ExtractCall& c, EngineExtraction&) { c.width = 0; }, INV},
        {"height -1", [](ExtractCall& c, EngineExtraction&) { c.height = -1; }, INV},
        {"641 x 1", [](ExtractCall& c, EngineExtraction&) { c.width = 641, c.height = 1; }, INV},
        {"640 x 481", [](ExtractCall& c, EngineExtraction&) { c.height = 481; }, INV},
        {"481 x 481", [](ExtractCall& c, EngineExtraction&) { c.width = 481, c.height = 481; },
         INV},
        {"480 x 640", [](ExtractCall& c, EngineExtraction&) { c.width = 480, c.height = 640; },
         VOQ3_NO_CODE},
        {"1 x 1", [](ExtractCall& c, EngineExtraction&) { c.width = 1, c.height = 1; },
         VOQ3_NO_CODE},
        {"features null", [](ExtractCall& c, EngineExtraction&) { c.features = nullptr; }, INV},
        {"features null before misaligned working set",
         [](ExtractCall& c, EngineExtraction& t) {
             c.features = nullptr;
             c.workingSet = t.Misaligned();
         },
         INV},
        {"working set null", [](ExtractCall& c, EngineExtraction&) { c.workingSet = nullptr; },
         INV},
        {"working set misaligned",
         [](ExtractCall& c, EngineExtraction& t) { c.workingSet = t.Misaligned(); }, MIS},
        {"misaligned beats size parameter",
         [](ExtractCall& c, EngineExtraction& t) {
             c.workingSet = t.Misaligned();
             c.params = &t.tooLarge;
         },
         MIS},
        {"misaligned beats null params",
         [](ExtractCall& c, EngineExtraction& t) {
             c.workingSet = t.Misaligned();
             c.params = nullptr;
         },
         MIS},
        {"params null", [](ExtractCall& c, EngineExtraction&) { c.params = nullptr; }, INV},
        {"size parameter 120", [](ExtractCall& c, EngineExtraction& t) { c.params = &t.tooSmall; },
         INV},
        {"size parameter 340", [](ExtractCall& c, EngineExtraction& t) { c.params = &t.tooLarge; },
         INV},
        {"coarse working set one byte short",
         [](ExtractCall& c, EngineExtraction&) { c.workingSetSize = 0x7FFFFF; }, INV},
        {"fine mode needs 15 MiB", [](ExtractCall& c, EngineExtraction& t) { c.params = &t.fine; },
         INV},
        {"fine mode with 15 MiB",
         [](ExtractCall& c, EngineExtraction& t) {
             c.params = &t.fine;
             c.workingSetSize = 0xF00000;
         },
         VOQ3_NO_CODE},
        {"features size 2047", [](ExtractCall& c, EngineExtraction&) { c.featuresSize = 2047; },
         INV},
        {"features size 4096", [](ExtractCall& c, EngineExtraction&) { c.featuresSize = 4096; },
         INV},
        {"eye info size 31", [](ExtractCall& c, EngineExtraction&) { c.eyeInfoSize = 31; }, INV},
        {"eye info size 31 without eye info",
         [](ExtractCall& c, EngineExtraction&) {
             c.eyeInfoSize = 31;
             c.eyeInfo = nullptr;
         },
         VOQ3_NO_CODE},
        {"no features length",
         [](ExtractCall& c, EngineExtraction&) { c.featuresLength = nullptr; }, VOQ3_NO_CODE},
        {"crop of width 0", [](ExtractCall& c, EngineExtraction& t) { c.images = &t.badImages; },
         INV},
        {"crop larger than a frame",
         [](ExtractCall& c, EngineExtraction& t) {
             t.badImages = {641, 481, t.crop, nullptr};
             c.images = &t.badImages;
         },
         INV},
        {"masked crop 100000 x 1",
         [](ExtractCall& c, EngineExtraction& t) {
             t.badImages = {100000, 1, nullptr, t.crop};
             c.images = &t.badImages;
         },
         INV},
        {"no image wanted, size ignored",
         [](ExtractCall& c, EngineExtraction& t) { c.images = &t.unwanted; }, VOQ3_NO_CODE},
    };
    // Each case starts from a valid call and applies only its own change.
    for (const Case& c : cases) {
        ExtractCall call = Valid();
        c.change(call, *this);
        // The outputs are poisoned before every call, so the checks afterwards can tell whether
        // the engine wrote them.
        std::memset(&eyeInfo, 0x5A, sizeof eyeInfo);
        std::memset(features, 0xEE, sizeof features);
        featuresLength = 99;
        EXPECT_EQ(call.Run(), c.expected) << c.name;
        if (c.expected == VOQ3_NO_CODE) {
            if (call.featuresLength != nullptr) {
                // 1524 is the length of the empty template written when no code is found.
                EXPECT_EQ(featuresLength, 1524u) << c.name;
            }
            if (call.eyeInfo != nullptr) {
                EXPECT_EQ(eyeInfo.sharpness, 0) << c.name;
            }
        } else {
            // On any refused call, all three outputs must keep their poison, so argument failures
            // write nothing.
            EXPECT_EQ(eyeInfo.irisX, 0x5A5A5A5A) << c.name << ": eye info written";
            EXPECT_EQ(featuresLength, 99u) << c.name;
            EXPECT_EQ(features[0], 0xEE) << c.name;
        }
    }
}

TEST_F(EngineExtraction, WithoutCodeWritesAnEmptyTemplateAndWipesOnlyItsWorkingSet) {
    ExtractCall call = Valid();
    // The size is 16 bytes more than the coarse mode needs. Only the first 0x800000 bytes are
    // expected to be zeroed, and those 16 bytes keep the caller's pattern.
    call.workingSetSize = 0x800000 + 16;  // the caller's extra bytes are not the engine's
    ASSERT_EQ(voq3_extract_features(call.image, 640, 480, features, 2048, &featuresLength, &eyeInfo,
                                    32, call.workingSet, call.workingSetSize, &coarse),
              VOQ3_NO_CODE);
    ASSERT_EQ(featuresLength, 1524u);
    const auto* ws = reinterpret_cast<const uint8_t*>(workingSet.data());
    EXPECT_TRUE(std::all_of(ws, ws + 0x800000, [](uint8_t b) { return b == 0; }));
    // These two words are exactly the 16 extra bytes past 0x800000.
    EXPECT_EQ(workingSet[0x800000 / 8], 0x1111111111111111u);
    EXPECT_EQ(workingSet[0x800000 / 8 + 1], 0x1111111111111111u);
    const voq3_eye_info zeros{};
    EXPECT_EQ(0, std::memcmp(&eyeInfo, &zeros, sizeof zeros));

    alignas(8) voq3_deserialized_features empty;
    // Real blobs need the engine's keys; without them the test stops here instead of failing later
    // for an unclear reason.
    ASSERT_NE(voq3::engine_keys(), nullptr) << "run with VDM_KEY_FILE set";
    ASSERT_EQ(voq3_deserialize_features(features, featuresLength, &empty, sizeof empty), VOQ3_OK);
    std::mt19937 rng(1);
    const auto code = voq3::testing::RandomCode(rng);
    uint8_t blob[2048];
    ASSERT_EQ(voq3::testing::MakeBlob(*voq3::engine_keys(), &code, blob), 1524u);
    alignas(8) voq3_deserialized_features real;
    ASSERT_EQ(voq3_deserialize_features(blob, 1524, &real, sizeof real), VOQ3_OK);
    int32_t score = -1;
    // An empty template scores 0 against a real one, while the real one scores 4500 against
    // itself. A found-nothing result therefore never looks like a match.
    EXPECT_EQ(voq3_compare(&empty, &real, &coarse, &score), VOQ3_OK);
    EXPECT_EQ(score, 0);
    EXPECT_EQ(voq3_compare(&real, &real, &coarse, &score), VOQ3_OK);
    EXPECT_EQ(score, 4500);
}

// SetUp reads the same blob, made from one seeded random code, into both a and b. The two
// templates are identical, so every accepted compare in these tests expects 4500.
class EngineTemplates : public ::testing::Test {
protected:
    std::mt19937 rng{8};
    uint8_t blob[2048];
    size_t blobLength = 0;
    // 1608 is the deserialized size that the size query reports.
    Storage<1608> a, b;
    voq3_params params{12, 200, 6};

    void SetUp() override {
        ASSERT_NE(voq3::engine_keys(), nullptr) << "run with VDM_KEY_FILE set";
        const auto code = voq3::testing::RandomCode(rng, 0.9);
        blobLength = voq3::testing::MakeBlob(*voq3::engine_keys(), &code, blob);
        ASSERT_EQ(blobLength, 1524u);
        ASSERT_EQ(Read(a.aligned()), VOQ3_OK);
        ASSERT_EQ(Read(b.aligned()), VOQ3_OK);
    }
    // Always passes exactly 1608 as the object size.
    int32_t Read(void* object) {
        return voq3_deserialize_features(blob, blobLength,
                                         static_cast<voq3_deserialized_features*>(object), 1608);
    }
    static const voq3_deserialized_features* Obj(void* p) {
        return static_cast<const voq3_deserialized_features*>(p);
    }
};

// A length of 7 gives INV even with a misaligned object, so the short-length check comes before
// alignment. Length 8 passes the argument checks and fails later as corrupt. Alignment is checked
// before the object size. The size must be at least 1608, unlike the exact 16 of the version
// queries, since 4000 is accepted.
TEST_F(EngineTemplates, DeserializeChecks) {
    auto* object = static_cast<voq3_deserialized_features*>(a.aligned());
    auto* misaligned = static_cast<voq3_deserialized_features*>(a.misaligned());
    EXPECT_EQ(voq3_deserialize_features(nullptr, blobLength, object, 1608), INV);
    EXPECT_EQ(voq3_deserialize_features(blob, 7, object, 1608), INV);
    EXPECT_EQ(voq3_deserialize_features(blob, 7, misaligned, 1608), INV);
    EXPECT_EQ(voq3_deserialize_features(blob, blobLength, nullptr, 1608), INV);
    EXPECT_EQ(voq3_deserialize_features(blob, blobLength, misaligned, 1608), MIS);
    EXPECT_EQ(voq3_deserialize_features(blob, blobLength, misaligned, 1607), MIS);
    EXPECT_EQ(voq3_deserialize_features(blob, blobLength, object, 1607), INV);
    EXPECT_EQ(voq3_deserialize_features(blob, blobLength, object, 4000), VOQ3_OK);
    EXPECT_EQ(voq3_deserialize_features(blob, 8, object, 1608), VOQ3_E_CORRUPT);
    EXPECT_EQ(voq3_deserialize_features(blob, blobLength - 1, object, 1608), VOQ3_E_CORRUPT);
}

// Type 1 reads the engine version and type 2 the features version, matching the values of the
// global version query.
TEST_F(EngineTemplates, FeaturesVersionChecksAndValues) {
    voq3_version v{};
    EXPECT_EQ(voq3_get_features_version(nullptr, 1, &v, 16), INV);
    EXPECT_EQ(voq3_get_features_version(Obj(a.misaligned()), 1, &v, 16), MIS);
    EXPECT_EQ(voq3_get_features_version(Obj(a.aligned()), 1, &v, 16), VOQ3_OK);
    EXPECT_EQ(v.minor, 30u);
    EXPECT_EQ(v.date, 20191231u);
    EXPECT_EQ(voq3_get_features_version(Obj(a.aligned()), 2, &v, 16), VOQ3_OK);
    EXPECT_EQ(v.minor, 1u);
    EXPECT_EQ(v.date, 20151102u);
    for (int32_t type : {0, 3}) {
        EXPECT_EQ(voq3_get_features_version(Obj(a.aligned()), type, &v, 16), INV);
    }
    for (size_t size : {15, 17}) {
        EXPECT_EQ(voq3_get_features_version(Obj(a.aligned()), 1, &v, size), INV);
    }
    EXPECT_EQ(voq3_get_features_version(Obj(a.aligned()), 1, nullptr, 16), INV);

    // The patch counts only when the record says it is present.
    auto* object = static_cast<DeserializedFeatures*>(a.aligned());
    // A patch value alone is not reported: it reads as 0 until has_patch is set.
    object->engineVersion.patch = 7;
    EXPECT_EQ(voq3_get_features_version(Obj(a.aligned()), 1, &v, 16), VOQ3_OK);
    EXPECT_EQ(v.patch, 0u);
    object->engineVersion.has_patch = 1;
    EXPECT_EQ(voq3_get_features_version(Obj(a.aligned()), 1, &v, 16), VOQ3_OK);
    EXPECT_EQ(v.patch, 7u);

    // A zeroed object fails its guards, so the query refuses it with INV.
    std::memset(a.aligned(), 0, 1608);
    EXPECT_EQ(voq3_get_features_version(Obj(a.aligned()), 1, &v, 16), INV);
}

TEST_F(EngineTemplates, CompareChecksInTheirOrder) {
    Storage<1608> zero;
    std::memset(zero.bytes, 0, sizeof zero.bytes);
    const auto* A = Obj(a.aligned());
    const auto* B = Obj(b.aligned());
    const auto* Z = Obj(zero.aligned());
    const auto* Am = Obj(a.misaligned());
    const auto* Zm = Obj(zero.misaligned());
    // The third params field must be between 1 and 16; 0 and 17 are the first refused values.
    voq3_params p0{12, 200, 0}, p1{12, 200, 1}, p16{12, 200, 16}, p17{12, 200, 17};
    int32_t score = -1;
    struct Case {
        const char* name;
        const voq3_deserialized_features* a;
        const voq3_deserialized_features* b;
        const voq3_params* params;
        int32_t* score;
        int32_t expected;
    };
    const Case cases[] = {
        {"valid", A, B, &params, &score, VOQ3_OK},
        {"a null", nullptr, B, &params, &score, INV},
        {"b null", A, nullptr, &params, &score, INV},
        {"b null beats a misaligned", Am, nullptr, &params, &score, INV},
        {"a misaligned", Am, B, &params, &score, MIS},
        {"b misaligned", A, Zm, &params, &score, MIS},
        {"b misaligned beats a's guards", Z, Zm, &params, &score, MIS},
        {"a's guards", Z, B, &params, &score, INV},
        {"b's guards", A, Z, &params, &score, INV},
        {"score null", A, B, &params, nullptr, INV},
        {"params null", A, B, nullptr, &score, INV},
        {"parameter2 0", A, B, &p0, &score, INV},
        {"parameter2 17", A, B, &p17, &score, INV},
        {"parameter2 1", A, B, &p1, &score, VOQ3_OK},
        {"parameter2 16", A, B, &p16, &score, VOQ3_OK},
    };
    for (const Case& c : cases) {
        score = -1;
        EXPECT_EQ(voq3_compare(c.a, c.b, c.params, c.score), c.expected) << c.name;
        // The score is written only on success; every refused call leaves the -1.
        EXPECT_EQ(score, c.expected == VOQ3_OK ? 4500 : -1) << c.name;
    }

    // Every one of the four guard words counts, on either side and for the version query.
    for (int word = 0; word < 4; ++word) {
        alignas(8) voq3_deserialized_features bad;
        std::memcpy(&bad, b.aligned(), sizeof bad);
        uint32_t* guard = word < 2 ? &bad.headGuard[word] : &bad.tailGuard[word - 2];
        *guard ^= 0x100;
        score = -1;
        EXPECT_EQ(voq3_compare(&bad, B, &params, &score), INV) << word;
        EXPECT_EQ(voq3_compare(A, &bad, &params, &score), INV) << word;
        EXPECT_EQ(score, -1) << word;
        voq3_version v{};
        EXPECT_EQ(voq3_get_features_version(&bad, 1, &v, 16), INV) << word;
        *guard ^= 0x100;
        EXPECT_EQ(voq3_compare(&bad, B, &params, &score), VOQ3_OK) << word;
    }
}

TEST_F(EngineTemplates, AFailedReadRetiresTheObject) {
    // One flipped byte inside the message breaks the blob's tag.
    blob[100] ^= 1;  // the blob tag no longer matches
    EXPECT_EQ(Read(a.aligned()), VOQ3_E_CORRUPT);
    int32_t score = -1;
    // Object a held a good template before the failed read, and the read left it unusable.
    EXPECT_EQ(voq3_compare(Obj(a.aligned()), Obj(b.aligned()), &params, &score), INV);
    voq3_version v{};
    EXPECT_EQ(voq3_get_features_version(Obj(a.aligned()), 1, &v, 16), INV);
    // Templates are plain bytes: a copy elsewhere works as well.
    Storage<1608> copy;
    // The guards do not depend on where the object lives, so a byte copy into other aligned
    // storage compares normally.
    std::memcpy(copy.aligned(), b.aligned(), 1608);
    EXPECT_EQ(voq3_compare(Obj(copy.aligned()), Obj(b.aligned()), &params, &score), VOQ3_OK);
    EXPECT_EQ(score, 4500);
}

TEST_F(EngineTemplates, SharedTemplatesCompareFromSeveralThreads) {
    // Comparison only reads its objects; reads of blobs into separate objects run side by side.
    std::vector<std::jthread> threads;
    std::vector<int> failures(4, 0);
    for (int n = 0; n < 4; ++n) {
        // Each thread deserializes into its own local object and compares the shared a and b. It
        // writes only its own slot of failures, so the threads never write the same element.
        threads.emplace_back([this, n, &failures] {
            alignas(8) voq3_deserialized_features own;
            for (int i = 0; i < 200; ++i) {
                int32_t score = -1;
                if (voq3_deserialize_features(blob, blobLength, &own, sizeof own) != VOQ3_OK ||
                    voq3_compare(Obj(a.aligned()), Obj(b.aligned()), &params, &score) != VOQ3_OK ||
                    score != 4500 || voq3_compare(&own, Obj(a.aligned()), &params, &score) ||
                    score != 4500) {
                    ++failures[n];
                }
            }
        });
    }
    // Clearing the vector destroys the jthreads, which joins them before failures is read.
    threads.clear();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
