/*
 * Parses JSON text into a document and reads it field by field with checks that name the offending
 * field. ParseDocument drives the library's SAX parser into a builder that refuses duplicate and
 * empty keys and out-of-range numbers, giving each a path. ObjectReader wraps one object: each
 * accessor takes a key and a fallback, parses and range-checks the value, and records the key as
 * seen. After all reads, Finish rejects any key that was not asked for, suggesting the nearest
 * name it was asked for. ParseUnsigned is shared by the readers and by callers that parse keys,
 * and accepts decimal numbers or "0x" strings.
 */
#include "sim/course/scenario_reader.h"

#include <algorithm>
#include <cstdio>

namespace boardsim {

namespace {
const nlohmann::json& EmptyObject() {
  // Used for a missing section so that its reader finds no fields and every field takes its
  // fallback, or fails as missing in complete mode.
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

std::string TypeName(const nlohmann::json& value) { return value.type_name(); }

std::string ListOf(const std::vector<std::string>& names) {
  std::string list;
  // Joins the names with ", "; an empty vector gives an empty string.
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return list;
}

std::string LimitText(Limit limit) {
  // A limit without a unit is printed in hex, for example Register(0xFF) as "0xFF". One with a
  // unit is printed in decimal followed by the unit, for example "3600000 ms". An empty unit adds
  // no suffix.
  if (limit.unit == nullptr) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(limit.max));
    return hex;
  }
  return std::to_string(limit.max) + (*limit.unit ? std::string(" ") + limit.unit : "");
}

// Edits between a and b: insertions, deletions, replacements and swaps of neighbours.
size_t EditDistance(const std::string& a, const std::string& b) {
  // Each cell d[i][j] holds the edit distance between the first i characters of a and the first j
  // characters of b. Row 0 and column 0 hold the cost of building one prefix from nothing.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Lets a swap of neighbours count as one edit. For example, "slepe_ms" is distance 1 from
      // "sleep_ms", not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Builds the document from the parser's events, so that what the parser alone would let
// through or report without a place is refused naming the field: a key given twice, an empty
// key, a number beyond the range of a double.
class DocumentBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Filled in place as events arrive; each frame on stack_ points into it.
  nlohmann::json document;
  std::string error;  // set when a handler refused the input

  bool null() override { return Add(nullptr); }
  bool boolean(bool value) override { return Add(value); }
  bool number_integer(number_integer_t value) override { return Add(value); }
  bool number_unsigned(number_unsigned_t value) override { return Add(value); }
  bool number_float(number_float_t value, const string_t&) override { return Add(value); }
  bool string(string_t& value) override { return Add(value); }
  bool binary(binary_t& value) override { return Add(nlohmann::json::binary(value)); }
  bool start_object(std::size_t) override { return Open(nlohmann::json::object()); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(nlohmann::json::array()); }
  bool end_array() override { return Close(); }

  // Checks duplicates against the members read so far in this object. For example, {"a": 1, "a":
  // 2} fails as "a: given twice" at the second key. The key is kept until the value event that
  // follows places it.
  bool key(string_t& name) override {
    Frame& top = stack_.back();
    if (name.empty()) return Refuse(Where(top.path) + ": a field with an empty name");
    if (top.value->contains(name)) return Refuse(Child(top, name) + ": given twice");
    top.key = name;
    return true;
  }

  bool parse_error(std::size_t, const std::string& token,
                   const nlohmann::detail::exception& ex) override {
    if (ex.id == 406) {  // a number beyond the range of a double
      return Refuse(Where(NextPath()) + ": number " + token + " is out of range");
    }
    return Refuse(std::string("not valid JSON: ") + ex.what());
  }

 private:
  struct Frame {
    nlohmann::json* value;
    std::string path;
    std::string key;  // of the object member being read
  };

  // Lets an error at the root still name a place.
  static std::string Where(const std::string& path) { return path.empty() ? "(top)" : path; }
  static std::string Child(const Frame& frame, const std::string& key) {
    return frame.path.empty() ? key : frame.path + "." + key;
  }
  // For an object, returns the path of the member whose key was just read. For an array, returns
  // the index the next element will take, which is the current size. At the root, returns "".
  std::string NextPath() const {
    if (stack_.empty()) return "";
    const Frame& top = stack_.back();
    if (top.value->is_object()) return Child(top, top.key);
    return top.path + "[" + std::to_string(top.value->size()) + "]";
  }
  bool Refuse(std::string message) {
    error = std::move(message);
    return false;
  }
  // Places value where the parser is; returns it in its place.
  nlohmann::json* Place(nlohmann::json&& value) {
    // The first value, with no open container, becomes the document itself.
    if (stack_.empty()) {
      document = std::move(value);
      return &document;
    }
    Frame& top = stack_.back();
    // A frame's pointer stays valid because its container receives no further member until that
    // frame has been closed.
    if (top.value->is_object()) return &((*top.value)[top.key] = std::move(value));
    top.value->push_back(std::move(value));
    return &top.value->back();
  }
  bool Add(nlohmann::json&& value) {
    Place(std::move(value));
    return true;
  }
  bool Open(nlohmann::json&& container) {
    // The path is taken before Place because pushing onto an array grows it. An array holding two
    // elements must name the new one "[2]", not "[3]".
    std::string path = NextPath();
    stack_.push_back(Frame{Place(std::move(container)), std::move(path), {}});
    return true;
  }
  bool Close() {
    // Refusals stop the parse by returning false, so containers close in order and the pop always
    // has a frame.
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
};

}  // namespace

// Returns the whole document, or throws ScenarioError prefixed with source and carrying the
// builder's message.
nlohmann::json ParseDocument(const std::string& json, const std::string& source) {
  // The parser would take a NUL byte for the end of the input and ignore what follows.
  if (const size_t nul = json.find('\0'); nul != std::string::npos) {
    // For example, "{}\0junk" fails here at offset 2 rather than parsing as {}.
    throw ScenarioError(source + ": not valid JSON: a NUL byte at offset " + std::to_string(nul));
  }
  DocumentBuilder builder;
  // sax_parse returns false as soon as a handler returns false, and builder.error then holds that
  // handler's message.
  if (!nlohmann::json::sax_parse(json, &builder)) {
    throw ScenarioError(source + ": " + builder.error);
  }
  return std::move(builder.document);
}

std::string NearestName(const std::string& name, const std::vector<std::string>& candidates) {
  // One edit in a short name, up to two in a longer one: beyond that it is no slip.
  const size_t allowed = std::min<size_t>(2, std::max<size_t>(1, name.size() / 3));
  std::string best;
  size_t bestDistance = allowed + 1;
  for (const std::string& candidate : candidates) {
    const size_t distance = EditDistance(name, candidate);
    // Strict less-than means that among equally near candidates the first one listed wins. An
    // empty result means none came within the allowed distance.
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

uint64_t ParseUnsigned(const nlohmann::json& value, const std::string& path, Limit limit) {
  const uint64_t max = limit.max;
  uint64_t result = 0;
  // Non-negative integer literals arrive as unsigned, so only negative ones reach the integer
  // branch below.
  if (value.is_number_unsigned()) {
    result = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    throw ScenarioError(path + ": must not be negative");
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    if (number < 0) throw ScenarioError(path + ": must not be negative");
    // A fraction out of range is reported as out of range rather than as not whole. For example,
    // 1e30 against 0xFF is out of range, while 1.5 is "expected a whole number".
    if (number > double(max))
      throw ScenarioError(path + ": value " + value.dump() + " is out of range");
    throw ScenarioError(path + ": expected a whole number, got " + value.dump());
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // The prefix needs at least one digit after it. "0x" alone takes the decimal path, where 'x'
    // fails the digit check and the text is reported as not a number.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    // Sixteen hex digits always fit in 64 bits. Twenty decimal digits may not, for example
    // "99999999999999999999", so stoull's out_of_range is caught below.
    if (digits.empty() || digits.size() > (hex ? 16u : 20u))
      throw ScenarioError(path + ": \"" + text + "\" is not a number");
    for (char c : digits) {
      if (!(hex ? std::isxdigit(static_cast<unsigned char>(c))
                : std::isdigit(static_cast<unsigned char>(c))))
        throw ScenarioError(path + ": \"" + text + "\" is not a number");
    }
    try {
      result = std::stoull(digits, nullptr, hex ? 16 : 10);
    } catch (const std::exception&) {
      throw ScenarioError(path + ": \"" + text + "\" is out of range");
    }
  } else {
    throw ScenarioError(path + ": expected a number or a \"0x...\" string, got " + TypeName(value));
  }
  // All forms of input meet the same limit here. For example, "0x100" against Register(0xFF) is
  // out of range and the message shows the limit as "0xFF".
  if (result > max) {
    throw ScenarioError(path + ": value " + std::to_string(result) + " is out of range (at most " +
                        LimitText(limit) + ")");
  }
  return result;
}

ObjectReader::ObjectReader(const nlohmann::json& object, std::string path, bool complete)
    : object_(object), path_(std::move(path)), complete_(complete) {
  // Rejects a non-object up front, so every accessor may assume object_ is an object.
  if (!object_.is_object())
    throw ScenarioError((path_.empty() ? std::string("scenario") : path_) +
                        ": expected an object, got " + TypeName(object_));
}

std::string ObjectReader::FieldPath(const std::string& key) const {
  return path_.empty() ? key : path_ + "." + key;
}

void ObjectReader::Fail(const std::string& key, const std::string& message) const {
  throw ScenarioError(FieldPath(key) + ": " + message);
}

bool ObjectReader::Has(const std::string& key) const { return object_.contains(key); }

const nlohmann::json& ObjectReader::Field(const std::string& key) {
  // Marks the key as seen before the lookup; callers reach this only through Optional after Has
  // has confirmed the key exists.
  seen_.push_back(key);
  return object_.at(key);
}

bool ObjectReader::IsNull(const std::string& key) {
  // Only a present null value is marked as seen; any other value is left for a later accessor to
  // read and mark.
  if (!Has(key) || !object_.at(key).is_null()) return false;
  seen_.push_back(key);
  return true;
}

const nlohmann::json* ObjectReader::Optional(const std::string& key) {
  if (Has(key)) return &Field(key);
  // In complete mode a missing key fails here. Otherwise it is still marked as seen, so Finish can
  // offer it as a suggestion for a misspelt key.
  if (complete_) Fail(key, "missing");
  seen_.push_back(key);
  return nullptr;
}

const nlohmann::json* ObjectReader::OptionalList(const std::string& key) {
  const nlohmann::json* value = Optional(key);
  if (value && !value->is_array()) Fail(key, "expected a list, got " + TypeName(*value));
  return value;
}

uint64_t ObjectReader::Unsigned(const std::string& key, uint64_t fallback, Limit limit) {
  const nlohmann::json* value = Optional(key);
  // The path is built only when a value is present, and the limit applies only to given values,
  // never to the fallback.
  return value ? ParseUnsigned(*value, FieldPath(key), limit) : fallback;
}

bool ObjectReader::Bool(const std::string& key, bool fallback) {
  const nlohmann::json* value = Optional(key);
  if (!value) return fallback;
  if (!value->is_boolean()) Fail(key, "expected true or false, got " + TypeName(*value));
  return value->get<bool>();
}

std::string ObjectReader::String(const std::string& key, const std::string& fallback) {
  const nlohmann::json* value = Optional(key);
  if (!value) return fallback;
  if (!value->is_string()) Fail(key, "expected a string, got " + TypeName(*value));
  return value->get<std::string>();
}

std::string ObjectReader::Choice(const std::string& key, const std::string& fallback,
                                 const std::vector<std::string>& choices) {
  std::string value = String(key, fallback);
  // A fallback also has to be one of the choices. Fail always throws, so nothing follows it.
  if (std::find(choices.begin(), choices.end(), value) != choices.end()) return value;
  Fail(key, "\"" + value + "\" is not one of " + ListOf(choices));
}

std::vector<uint64_t> ObjectReader::UnsignedList(const std::string& key, Limit limit) {
  std::vector<uint64_t> result;
  const nlohmann::json* list = OptionalList(key);
  // An absent list yields an empty vector, and each element's error names its own index, for
  // example "lpc.target0_slots[2]".
  for (size_t i = 0; list && i < list->size(); ++i)
    result.push_back(
        ParseUnsigned((*list)[i], FieldPath(key) + "[" + std::to_string(i) + "]", limit));
  return result;
}

std::vector<std::string> ObjectReader::StringList(const std::string& key,
                                                  const std::vector<std::string>& choices) {
  std::vector<std::string> result;
  const nlohmann::json* list = OptionalList(key);
  for (size_t i = 0; list && i < list->size(); ++i) {
    const nlohmann::json& value = (*list)[i];
    std::string item_path = FieldPath(key) + "[" + std::to_string(i) + "]";
    if (!value.is_string())
      throw ScenarioError(item_path + ": expected a string, got " + TypeName(value));
    std::string item = value.get<std::string>();
    // An empty choices vector allows any string.
    if (!choices.empty() && std::find(choices.begin(), choices.end(), item) == choices.end())
      throw ScenarioError(item_path + ": \"" + item + "\" is not one of " + ListOf(choices));
    result.push_back(item);
  }
  return result;
}

ObjectReader ObjectReader::Object(const std::string& key) {
  const nlohmann::json* value = Optional(key);
  // A missing object still yields a reader with the right path. Its own missing fields then fall
  // back, or fail in complete mode.
  return ObjectReader(value ? *value : EmptyObject(), FieldPath(key), complete_);
}

std::vector<ObjectReader> ObjectReader::Objects(const std::string& key) {
  std::vector<ObjectReader> result;
  const nlohmann::json* list = OptionalList(key);
  for (size_t i = 0; list && i < list->size(); ++i)
    result.emplace_back((*list)[i], FieldPath(key) + "[" + std::to_string(i) + "]");
  return result;
}

std::vector<std::pair<std::string, const nlohmann::json*>> ObjectReader::Entries(
    const std::string& key) {
  std::vector<std::pair<std::string, const nlohmann::json*>> result;
  const nlohmann::json* value = Optional(key);
  if (!value) return result;
  if (!value->is_object()) Fail(key, "expected an object, got " + TypeName(*value));
  // The pointers refer into the reader's object and remain usable only while the parsed document
  // lives.
  for (auto it = value->begin(); it != value->end(); ++it) result.emplace_back(it.key(), &*it);
  return result;
}

void ObjectReader::Finish() const {
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (std::find(seen_.begin(), seen_.end(), it.key()) != seen_.end()) continue;
    // Suggestions come only from keys this reader was asked for. For example, "sleep_m" among them
    // finds "sleep_ms" and the error reads: unknown field; did you mean "sleep_ms"?
    const std::string nearest = NearestName(it.key(), seen_);
    throw ScenarioError(FieldPath(it.key()) + ": unknown field" +
                        (nearest.empty() ? "" : "; did you mean \"" + nearest + "\"?"));
  }
}

}  // namespace boardsim
