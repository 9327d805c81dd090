// IQ black level; see iq_black_level.h.
#include "camera/iq_black_level.h"

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using Value = rapidjson::Value;

// Thirteen ISO points that double at each step, 50 * 2^12 = 204800 being the last. They satisfy
// the same rule as an axis from a file, positive and strictly increasing, so the interpolation can
// run on them unchanged.
constexpr double kDefaultIso[ORVEX_BLACK_LEVEL_POINTS] = {
    50, 100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200, 102400, 204800};
// Highest raw level accepted; read_dyn divides by 16, and 4064 / 16 = 254 is also the top of the
// range that the resolver returns.
constexpr double kMaxIqLevel = 4064.0;
// Deeper than any IQ file nests (about ten levels); a document past it is
// refused before it is built.
constexpr unsigned kMaxDepth = 64;
// The order fixes the channel index: key k fills column k of a level row, so it must stay R, Gr,
// Gb, B.
constexpr const char *kLevelKeys[4] = {"hw_blcC_obR_val", "hw_blcC_obGr_val", "hw_blcC_obGb_val",
                                       "hw_blcC_obB_val"};

// Fills every point, so a table is usable by the resolver even when nothing was read.
void set_defaults(orvex_black_level_table *t) {
  for (size_t i = 0; i < ORVEX_BLACK_LEVEL_POINTS; ++i) {
    t->iso[i] = kDefaultIso[i];
    for (double &l : t->level[i]) l = ORVEX_BLACK_LEVEL_DEFAULT;
  }
}

// Returns false in every case, so a caller can report and leave in one statement. A null or
// zero-sized buffer drops the text; a short one gets it cut but still terminated.
bool fail(char *error, size_t size, const char *text) {
  if (error != nullptr && size > 0) std::snprintf(error, size, "%s", text);
  return false;
}

// The object member `name`, or null when `v` is no object or lacks it.
const Value *member(const Value *v, const char *name) {
  // Accepting null lets lookups be chained: one missing level turns the rest of the chain into
  // null, and the caller tests only the end result.
  if (v == nullptr || !v->IsObject()) return nullptr;
  auto it = v->FindMember(name);
  return it == v->MemberEnd() ? nullptr : &it->value;
}

// A boolean, or the integer 0 or 1.
bool flag(const Value *v, bool *out) {
  if (v == nullptr) return false;
  if (v->IsBool()) {
    *out = v->GetBool();
    return true;
  }
  // A number written as 1.0 is stored as a double, fails IsInt64 and is refused, as is any integer
  // other than 0 and 1.
  if (v->IsInt64() && (v->GetInt64() == 0 || v->GetInt64() == 1)) {
    *out = v->GetInt64() == 1;
    return true;
  }
  return false;
}

bool text_is(const Value *v, const char *text) {
  return v != nullptr && v->IsString() && std::strcmp(v->GetString(), text) == 0;
}

// The first element of array `v` that is an object named `name`.
const Value *named(const Value *v, const char *name) {
  if (v == nullptr || !v->IsArray()) return nullptr;
  for (const Value &e : v->GetArray()) {
    // Elements that are no objects, or whose name is missing or no string, are passed over without
    // an error.
    if (e.IsObject() && text_is(member(&e, "name"), name)) return &e;
  }
  return nullptr;
}

// One "dyn" object's four pre-TNR levels, divided to the 8-bit scale.
const char *read_dyn(const Value &dyn, double out[4]) {
  // Gives null on success and otherwise the reason as a literal. On failure `out` may be partly
  // written, which does no harm because it belongs to a work table or row that is then dropped.
  const Value *obc = member(&dyn, "obcPreTnr");
  if (obc == nullptr || !obc->IsObject()) return "missing pre-TNR black level";
  for (int k = 0; k < 4; ++k) {
    const Value *v = member(obc, kLevelKeys[k]);
    if (v == nullptr || !v->IsNumber()) return "invalid pre-TNR black level";
    double d = v->GetDouble();
    // Checked before the division, so stored levels lie in 0..254; a raw 208, for example, becomes
    // 13.
    if (!std::isfinite(d) || d < 0.0 || d > kMaxIqLevel) return "invalid pre-TNR black level";
    out[k] = d / 16.0;
  }
  return nullptr;
}

// Fills `work` from the document and returns null, or the reason it is unusable. The caller copies
// `work` to the real table only on null, so a half-filled one is never seen.
const char *parse_document(const Value &root, orvex_black_level_table *work) {
  if (!root.IsObject()) return "missing 13-point sensor ISO axis";
  const Value *isos = member(member(&root, "sensor_calib"), "iso_list");
  if (isos == nullptr || !isos->IsArray() || isos->Size() != ORVEX_BLACK_LEVEL_POINTS) {
    return "missing 13-point sensor ISO axis";
  }
  for (rapidjson::SizeType i = 0; i < ORVEX_BLACK_LEVEL_POINTS; ++i) {
    const Value &v = (*isos)[i];
    if (!v.IsNumber()) return "invalid ISO value";
    double d = v.GetDouble();
    // iso[i - 1] already holds the file's value from the previous pass, not the default. Refusing
    // equal neighbours keeps the resolver's division by their difference away from zero.
    if (!std::isfinite(d) || d <= 0.0 || (i > 0 && d <= work->iso[i - 1])) {
      return "ISO axis is not positive/increasing";
    }
    work->iso[i] = d;
  }
  // A missing scene, sub-scene or ISP39 entry runs through these lookups as null and is reported
  // once, by the check on `blc`.
  const Value *scene = named(member(&root, "main_scene"), "normal");
  const Value *sub = named(member(scene, "sub_scene"), "day");
  const Value *blc = member(member(sub, "scene_isp39"), "blc");
  if (blc == nullptr || !blc->IsObject()) return "missing normal/day ISP39 BLC";
  bool en = false;
  bool bypass = false;
  // Both flags must be present and valid even though they matter only at the end, when the levels
  // have been read.
  if (!flag(member(blc, "en"), &en) || !flag(member(blc, "bypass"), &bypass)) {
    return "invalid BLC enable/bypass";
  }
  const Value *mode = member(blc, "opMode");
  bool manual;
  if (text_is(mode, "RK_AIQ_OP_MODE_MANUAL")) {
    manual = true;
  } else if (text_is(mode, "RK_AIQ_OP_MODE_AUTO")) {
    manual = false;
  } else {
    return "invalid BLC mode";
  }
  // The mode picks the branch and with it the shape of "dyn": one object for manual, an array of
  // 13 objects for auto.
  const Value *dyn = member(member(blc, manual ? "stMan" : "stAuto"), "dyn");
  if (dyn == nullptr) return "invalid BLC table";
  if (manual) {
    if (!dyn->IsObject()) return "invalid BLC table";
    double row[4];
    if (const char *e = read_dyn(*dyn, row)) return e;
    // The single manual row is repeated at all 13 points, so interpolation gives the same levels
    // at any gain.
    for (auto &l : work->level) std::memcpy(l, row, sizeof(row));
  } else {
    if (!dyn->IsArray() || dyn->Size() != ORVEX_BLACK_LEVEL_POINTS) return "invalid BLC table";
    for (rapidjson::SizeType i = 0; i < ORVEX_BLACK_LEVEL_POINTS; ++i) {
      if (!(*dyn)[i].IsObject()) return "invalid BLC table";
      if (const char *e = read_dyn((*dyn)[i], work->level[i])) return e;
    }
  }
  // With the correction off or bypassed the levels become zero, but only after the table has
  // passed its checks: a malformed table is still an error here.
  if (!en || bypass) {
    for (auto &l : work->level) {
      for (double &c : l) c = 0.0;
    }
  }
  return nullptr;
}

// The document's builder behind a nesting limit. The reader runs
// iteratively (its state on the heap), so no input reaches the stack's end,
// and the limit keeps a file of nothing but brackets from costing the
// heap gigabytes either.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(rapidjson::Document &doc) : doc_(doc) {}
  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(int64_t i) { return doc_.Int64(i); }
  bool Uint64(uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool RawNumber(const char *s, rapidjson::SizeType n, bool copy) { return doc_.RawNumber(s, n, copy); }
  bool String(const char *s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
  bool StartObject() { return enter() && doc_.StartObject(); }
  bool Key(const char *s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
  // The reader reports an end only for a start that was accepted, so depth_ cannot drop below
  // zero.
  bool EndObject(rapidjson::SizeType members) {
    --depth_;
    return doc_.EndObject(members);
  }
  bool StartArray() { return enter() && doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) {
    --depth_;
    return doc_.EndArray(elements);
  }

 private:
  // The outermost value counts as depth 1: the 64th nested start passes, the 65th returns false,
  // which makes the reader stop with an error.
  bool enter() { return ++depth_ <= kMaxDepth; }
  rapidjson::Document &doc_;
  unsigned depth_ = 0;
};

// Parses `length` bytes into `doc`: true for one whole value (whitespace may
// follow) nested at most kMaxDepth deep.
bool parse_bounded(rapidjson::Document &doc, const char *json, size_t length) {
  bool ok = false;
  auto generate = [&](rapidjson::Document &target) {
    rapidjson::MemoryStream bytes(json, length);
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(bytes);
    rapidjson::Reader reader;
    BoundedBuilder builder(target);
    // Without a stop-when-done flag the reader goes on to the end of the input, so anything but
    // whitespace after the value is an error.
    ok = !reader.Parse<rapidjson::kParseIterativeFlag>(in, builder).IsError();
    return ok;
  };
  // Populate takes the built value over only when the generator returns true; after a failure
  // `doc` stays null.
  doc.Populate(generate);
  return ok;
}

}  // namespace

bool orvex_black_level_parse(orvex_black_level_table *table, const char *json, size_t length,
                             char *error, size_t error_size) {
  if (table == nullptr) return fail(error, error_size, "missing IQ data");
  set_defaults(table);
  if (json == nullptr) return fail(error, error_size, "missing IQ data");
  // The length test comes first so that memcmp stays within inputs shorter than the mark.
  if (length >= 3 && std::memcmp(json, "\xEF\xBB\xBF", 3) == 0) {
    json += 3;
    length -= 3;
  }
  rapidjson::Document doc;
  if (!parse_bounded(doc, json, length)) return fail(error, error_size, "invalid IQ JSON");
  orvex_black_level_table work;
  // Parsing goes into a second table, so `table` keeps its defaults whichever check fails.
  set_defaults(&work);
  if (const char *e = parse_document(doc, &work)) return fail(error, error_size, e);
  *table = work;
  return true;
}

bool orvex_black_level_load(orvex_black_level_table *table, const char *path, char *error,
                            size_t error_size) {
  if (table == nullptr) return fail(error, error_size, "missing IQ data");
  set_defaults(table);
  if (path == nullptr || path[0] == '\0') return fail(error, error_size, "missing IQ filename");
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return fail(error, error_size, "cannot open active IQ file");
  std::unique_ptr<char, decltype(&std::free)> buf(
      static_cast<char *>(std::malloc(ORVEX_BLACK_LEVEL_MAX_FILE + 1)), &std::free);
  if (!buf) {
    std::fclose(f);
    return fail(error, error_size, "IQ allocation failed");
  }
  // Asking for one byte more than the limit reveals a longer file without seeking: 8388608 bytes
  // pass, 8388609 do not.
  size_t n = std::fread(buf.get(), 1, ORVEX_BLACK_LEVEL_MAX_FILE + 1, f);
  bool bad = std::ferror(f) != 0 || n > ORVEX_BLACK_LEVEL_MAX_FILE;
  std::fclose(f);
  if (bad) return fail(error, error_size, "IQ read failed or exceeds 8 MiB");
  return orvex_black_level_parse(table, buf.get(), n, error, error_size);
}

void orvex_black_level_resolve(const orvex_black_level_table *table, uint32_t analog_gain_x1024,
                               int32_t override_level, uint32_t out[4]) {
  if (out == nullptr) return;
  // Tested before the table, so an override works without one.
  if (override_level >= 0 && override_level <= 254) {
    for (int k = 0; k < 4; ++k) out[k] = static_cast<uint32_t>(override_level);
    return;
  }
  if (table == nullptr) {
    for (int k = 0; k < 4; ++k) out[k] = ORVEX_BLACK_LEVEL_DEFAULT;
    return;
  }
  // The product is formed in double, so a large gain cannot wrap as in 32 bits. A gain of 3072
  // gives ISO 150.
  double iso = analog_gain_x1024 != 0 ? analog_gain_x1024 * 50.0 / 1024.0 : 50.0;
  double level[4];
  if (iso <= table->iso[0]) {
    std::memcpy(level, table->level[0], sizeof(level));
  } else {
    size_t d = 0;
    while (d < ORVEX_BLACK_LEVEL_POINTS - 2 && table->iso[d + 1] < iso) ++d;
    // d stops at 11 at most, so d + 1 is a valid point. On the default axis ISO 150 gives d = 1
    // and f = (150 - 100) / (200 - 100) = 0.5.
    double f = (iso - table->iso[d]) / (table->iso[d + 1] - table->iso[d]);
    // Past the last point f exceeds 1 and is held there, so the last row applies instead of an
    // extrapolation.
    f = f < 0.0 ? 0.0 : (f > 1.0 ? 1.0 : f);
    for (int k = 0; k < 4; ++k) {
      level[k] = table->level[d][k] + (table->level[d + 1][k] - table->level[d][k]) * f;
    }
  }
  for (int k = 0; k < 4; ++k) {
    double l = level[k] < 0.0 ? 0.0 : (level[k] > 254.0 ? 254.0 : level[k]);
    // Adding 0.5 before the cut rounds to nearest: 12.5 gives 13, and the clamped maximum 254
    // stays 254.
    out[k] = static_cast<uint32_t>(l + 0.5);
  }
}
