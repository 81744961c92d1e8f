// Text helpers, the JSON of the records and the commands, and calls.jsonl.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "loader.h"

// ---- Buffers ----

void buf_add(Buf* b, const char* text, size_t length) {
  // One byte more than the text is always reserved, for the terminating NUL. Capacity starts at
  // 256 and doubles. For example, size 250 plus 20 needs 271, so 256 grows to 512.
  if (b->size + length + 1 > b->capacity) {
    size_t capacity = b->capacity ? b->capacity : 256;
    while (capacity < b->size + length + 1) capacity *= 2;
    char* grown = realloc(b->data, capacity);
    if (!grown) abort();
    b->data = grown;
    b->capacity = capacity;
  }
  // data is re-terminated after every add, so it can always be read as a C string. A zero-length
  // add is enough to allocate an empty string.
  memcpy(b->data + b->size, text, length);
  b->size += length;
  b->data[b->size] = '\0';
}

void buf_text(Buf* b, const char* text) {
  buf_add(b, text, strlen(text));
}

// Resets the sizes as well, so the same Buf can be reused from empty.
void buf_free(Buf* b) {
  free(b->data);
  b->data = NULL;
  b->size = b->capacity = 0;
}

void buf_json_utf8(Buf* b, const char* text) {
  if (!text) {
    buf_text(b, "null");
    return;
  }
  buf_text(b, "\"");
  for (const unsigned char* c = (const unsigned char*)text; *c; ++c) {
    char escaped[8];
    switch (*c) {
      case '"':
        buf_text(b, "\\\"");
        break;
      case '\\':
        buf_text(b, "\\\\");
        break;
      case '\n':
        buf_text(b, "\\n");
        break;
      case '\r':
        buf_text(b, "\\r");
        break;
      case '\t':
        buf_text(b, "\\t");
        break;
      default:
        if (*c < 0x20) {
          snprintf(escaped, sizeof escaped, "\\u%04x", *c);
          buf_text(b, escaped);
        } else {
          buf_add(b, (const char*)c, 1);
        }
    }
  }
  buf_text(b, "\"");
}

void buf_json_wide(Buf* b, const wchar_t* text) {
  char* utf8 = utf8_of(text);
  buf_json_utf8(b, utf8);
  free(utf8);
}

// ---- Text ----

wchar_t* wide_of(const char* utf8) {
  if (!utf8) return NULL;
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, NULL, 0);
  wchar_t* wide = calloc((size_t)(length > 0 ? length : 1), sizeof(wchar_t));
  if (!wide) abort();
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, length);
  return wide;
}

// Same two-step measure-then-convert as wide_of, in the other direction, with the same
// empty-string result on failure.
char* utf8_of(const wchar_t* wide) {
  if (!wide) return NULL;
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, NULL, 0, NULL, NULL);
  char* utf8 = calloc((size_t)(length > 0 ? length : 1), 1);
  if (!utf8) abort();
  if (length > 0) WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, length, NULL, NULL);
  return utf8;
}

wchar_t* wide_copy(const wchar_t* text) {
  if (!text) return NULL;
  const size_t length = wcslen(text);
  wchar_t* copy = malloc((length + 1) * sizeof(wchar_t));
  if (!copy) abort();
  memcpy(copy, text, (length + 1) * sizeof(wchar_t));
  return copy;
}

// COM out strings must come from CoTaskMemAlloc so the caller can free them with CoTaskMemFree. A
// NULL source becomes an empty string.
HRESULT give_text(const wchar_t* text, LPWSTR* out) {
  if (!out) return E_POINTER;
  if (!text) text = L"";
  const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
  *out = CoTaskMemAlloc(bytes);
  if (!*out) return E_OUTOFMEMORY;
  memcpy(*out, text, bytes);
  return S_OK;
}

// Copies before freeing, so value may be the field's own current string.
void set_wide(wchar_t** field, const wchar_t* value) {
  wchar_t* copy = wide_copy(value);
  free(*field);
  *field = copy;
}

// NULL text or prefix is never a match. An empty prefix matches any text.
BOOL starts_with_wide(const wchar_t* text, const wchar_t* prefix) {
  return text && prefix && wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

// Tables end with a null name. A NULL or unknown name gives otherwise.
int enum_value(const KlEnumName* names, const char* name, int otherwise) {
  if (!name) return otherwise;
  for (; names->name; ++names)
    if (strcmp(names->name, name) == 0) return names->value;
  return otherwise;
}

const char* enum_name(const KlEnumName* names, int value) {
  for (; names->name; ++names)
    if (names->value == value) return names->name;
  return NULL;
}

// ---- Records ----

// calls.jsonl in the folder KL_TEST_ENGINE_FOLDER names now.
static BOOL records_file(wchar_t* path) {
  // On success GetEnvironmentVariableW returns the length without the NUL. When the buffer is too
  // small it returns the size needed, so a value of MAX_PATH or more means the folder does not
  // fit. The caller's buffer has 32 extra characters, which leaves room for the appended file
  // name.
  const DWORD length = GetEnvironmentVariableW(L"KL_TEST_ENGINE_FOLDER", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return FALSE;
  wcscat(path, L"\\calls.jsonl");
  return TRUE;
}

// Opens, appends and closes for every line, so each record reaches the file at once. The sharing
// flags let the test read the file while it is written. Without the variable, or if the open
// fails, the line is dropped.
void write_record_line(const char* line, size_t length) {
  wchar_t path[MAX_PATH + 32];
  if (!records_file(path)) return;
  const HANDLE out = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(out, line, (DWORD)length, &written, NULL);
  CloseHandle(out);
}

// Starts a line as {"call": name or {"event": name. A negative view omits the view field, as
// post_failed does with -1.
static Record* rec_start(const char* field, const char* name, int view) {
  Record* r = calloc(1, sizeof *r);
  if (!r) abort();
  buf_text(&r->b, "{\"");
  buf_text(&r->b, field);
  buf_text(&r->b, "\": ");
  buf_json_utf8(&r->b, name);
  if (view >= 0) rec_int(r, "view", view);
  return r;
}

Record* rec_call(const char* name, int view) {
  return rec_start("call", name, view);
}
Record* rec_event(const char* name, int view) {
  return rec_start("event", name, view);
}

// Every field follows the opening name, so the leading comma always yields valid JSON.
static void rec_key(Record* r, const char* key) {
  buf_text(&r->b, ", ");
  buf_json_utf8(&r->b, key);
  buf_text(&r->b, ": ");
}

void rec_str(Record* r, const char* key, const char* value) {
  rec_key(r, key);
  buf_json_utf8(&r->b, value);
}

void rec_wstr(Record* r, const char* key, const wchar_t* value) {
  rec_key(r, key);
  buf_json_wide(&r->b, value);
}

void rec_int(Record* r, const char* key, long long value) {
  char text[32];
  snprintf(text, sizeof text, "%lld", value);
  rec_key(r, key);
  buf_text(&r->b, text);
}

// %.17g gives enough digits to read the same double back. NaN and infinity are not JSON, so they
// are written as null.
void rec_num(Record* r, const char* key, double value) {
  char text[64];
  snprintf(text, sizeof text, "%.17g", value);
  rec_key(r, key);
  buf_text(&r->b, isfinite(value) ? text : "null");
}

void rec_bool(Record* r, const char* key, BOOL value) {
  rec_key(r, key);
  buf_text(&r->b, value ? "true" : "false");
}

void rec_raw(Record* r, const char* key, const char* json) {
  rec_key(r, key);
  buf_text(&r->b, json);
}

// Writes the enum's name when the table knows the value, otherwise the bare number.
void rec_enum(Record* r, const char* key, const KlEnumName* names, int value) {
  const char* name = enum_name(names, value);
  if (name) {
    rec_str(r, key, name);
  } else {
    rec_int(r, key, value);
  }
}

// Failure codes print as unsigned hex; for example, E_NOTIMPL shows as 0x80004001.
void rec_hresult(Record* r, const char* key, HRESULT value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08lx", (unsigned long)value);
  rec_str(r, key, text);
}

// Closes the object, writes it as one line and frees the record. r must not be used after this
// call.
void rec_end(Record* r) {
  buf_text(&r->b, "}\n");
  write_record_line(r->b.data, r->b.size);
  buf_free(&r->b);
  free(r);
}

// ---- JSON parsing ----

typedef struct Parser {
  // Next character to read.
  const char* at;
  // One past the last character; the text need not be NUL-terminated.
  const char* end;
  // Current nesting, checked against a limit in parse_value.
  int depth;
} Parser;

static void skip_space(Parser* p) {
  while (p->at < p->end && (*p->at == ' ' || *p->at == '\t' || *p->at == '\n' || *p->at == '\r'))
    ++p->at;
}

static BOOL parse_value(Parser* p, JVal* out);
static void json_clear(JVal* value);

// Encodes one code point as one to four UTF-8 bytes. For example, 0xE9 becomes C3 A9.
static void add_utf8(Buf* b, unsigned code) {
  char bytes[4];
  size_t n;
  if (code < 0x80) {
    bytes[0] = (char)code;
    n = 1;
  } else if (code < 0x800) {
    bytes[0] = (char)(0xC0 | (code >> 6));
    bytes[1] = (char)(0x80 | (code & 0x3F));
    n = 2;
  } else if (code < 0x10000) {
    bytes[0] = (char)(0xE0 | (code >> 12));
    bytes[1] = (char)(0x80 | ((code >> 6) & 0x3F));
    bytes[2] = (char)(0x80 | (code & 0x3F));
    n = 3;
  } else {
    bytes[0] = (char)(0xF0 | (code >> 18));
    bytes[1] = (char)(0x80 | ((code >> 12) & 0x3F));
    bytes[2] = (char)(0x80 | ((code >> 6) & 0x3F));
    bytes[3] = (char)(0x80 | (code & 0x3F));
    n = 4;
  }
  buf_add(b, bytes, n);
}

// Reads exactly four hex digits and advances past them. It fails if fewer than four characters
// remain or any of them is not hex.
static BOOL parse_hex4(Parser* p, unsigned* code) {
  if (p->end - p->at < 4) return FALSE;
  *code = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *p->at++;
    *code <<= 4;
    if (c >= '0' && c <= '9')
      *code |= (unsigned)(c - '0');
    else if (c >= 'a' && c <= 'f')
      *code |= (unsigned)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      *code |= (unsigned)(c - 'A' + 10);
    else
      return FALSE;
  }
  return TRUE;
}

// Expects p->at on the opening quote. On success *out is a malloc'd UTF-8 string, and the empty
// add first makes it non-null even for "". An escape the switch does not list, such as \/ or \",
// keeps the character itself.
static BOOL parse_string(Parser* p, char** out) {
  if (p->at >= p->end || *p->at != '"') return FALSE;
  ++p->at;
  Buf b = {0};
  buf_add(&b, "", 0);
  while (p->at < p->end && *p->at != '"') {
    char c = *p->at++;
    if (c != '\\') {
      buf_add(&b, &c, 1);
      continue;
    }
    if (p->at >= p->end) break;
    c = *p->at++;
    unsigned code = 0;
    switch (c) {
      case 'n':
        buf_text(&b, "\n");
        break;
      case 't':
        buf_text(&b, "\t");
        break;
      case 'r':
        buf_text(&b, "\r");
        break;
      case 'b':
        buf_text(&b, "\b");
        break;
      case 'f':
        buf_text(&b, "\f");
        break;
      case 'u':
        if (!parse_hex4(p, &code)) goto bad;
        if (code >= 0xD800 && code < 0xDC00 && p->end - p->at >= 6 && p->at[0] == '\\' &&
            p->at[1] == 'u') {
          unsigned low = 0;
          p->at += 2;
          if (!parse_hex4(p, &low)) goto bad;
          if (low >= 0xDC00 && low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else {
            add_utf8(&b, 0xFFFD);
            code = low;
          }
        }
        // A surrogate still unpaired here cannot be encoded, so it becomes U+FFFD.
        if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
        add_utf8(&b, code);
        break;
      default:
        buf_add(&b, &c, 1);
    }
  }
  // Input ended before the closing quote, so the partial text is freed and parsing fails.
  if (p->at >= p->end) goto bad;
  ++p->at;
  *out = b.data;
  return TRUE;
bad:
  buf_free(&b);
  return FALSE;
}

// Entered with p->at on the opening bracket. items and keys grow together. out->count counts only
// fully parsed members, so json_clear frees exactly those if parsing stops partway.
static BOOL parse_members(Parser* p, JVal* out, BOOL object) {
  const char close = object ? '}' : ']';
  ++p->at;
  skip_space(p);
  size_t capacity = 0;
  if (p->at < p->end && *p->at == close) {
    ++p->at;
    return TRUE;
  }
  for (;;) {
    if (out->count == capacity) {
      capacity = capacity ? capacity * 2 : 4;
      out->items = realloc(out->items, capacity * sizeof(JVal));
      if (object) out->keys = realloc(out->keys, capacity * sizeof(char*));
      if (!out->items || (object && !out->keys)) abort();
    }
    JVal* item = &out->items[out->count];
    memset(item, 0, sizeof *item);
    skip_space(p);
    if (object) {
      if (!parse_string(p, &out->keys[out->count])) return FALSE;
      skip_space(p);
      if (p->at >= p->end || *p->at != ':') {
        free(out->keys[out->count]);
        return FALSE;
      }
      ++p->at;
    }
    // The failed member is not counted, so its own allocations and its key are freed here.
    if (!parse_value(p, item)) {
      json_clear(item);
      if (object) free(out->keys[out->count]);
      return FALSE;
    }
    ++out->count;
    skip_space(p);
    if (p->at < p->end && *p->at == ',') {
      ++p->at;
      continue;
    }
    if (p->at < p->end && *p->at == close) {
      ++p->at;
      return TRUE;
    }
    // Anything other than a comma or the closing bracket after a member is an error. A trailing
    // comma also fails, because the next pass finds no key or value.
    return FALSE;
  }
}

// The depth limit of 32 bounds recursion on deeply nested input. A number is the longest run of
// sign, digit, dot and exponent characters, and strtod must consume all of it. For example,
// "1.5e3" gives 1500, while "1-2" fails because strtod stops at the minus.
static BOOL parse_value(Parser* p, JVal* out) {
  skip_space(p);
  if (p->at >= p->end || ++p->depth > 32) return FALSE;
  BOOL ok = FALSE;
  const size_t left = (size_t)(p->end - p->at);
  if (*p->at == '{') {
    out->type = J_OBJECT;
    ok = parse_members(p, out, TRUE);
  } else if (*p->at == '[') {
    out->type = J_ARRAY;
    ok = parse_members(p, out, FALSE);
  } else if (*p->at == '"') {
    out->type = J_STRING;
    ok = parse_string(p, &out->string);
  } else if (left >= 4 && strncmp(p->at, "true", 4) == 0) {
    out->type = J_BOOL;
    out->boolean = TRUE;
    p->at += 4;
    ok = TRUE;
  } else if (left >= 5 && strncmp(p->at, "false", 5) == 0) {
    out->type = J_BOOL;
    p->at += 5;
    ok = TRUE;
  } else if (left >= 4 && strncmp(p->at, "null", 4) == 0) {
    out->type = J_NULL;
    p->at += 4;
    ok = TRUE;
  } else {
    char number[64];
    size_t n = 0;
    while (p->at < p->end && n + 1 < sizeof number && strchr("+-0123456789.eE", *p->at))
      number[n++] = *p->at++;
    number[n] = '\0';
    char* stop = NULL;
    out->type = J_NUMBER;
    out->number = strtod(number, &stop);
    ok = n > 0 && stop == number + n;
  }
  --p->depth;
  return ok;
}

// Frees a value's contents but not the value itself. keys is NULL for arrays, and string is NULL
// for anything but strings.
static void json_clear(JVal* value) {
  for (size_t i = 0; i < value->count; ++i) {
    json_clear(&value->items[i]);
    if (value->keys) free(value->keys[i]);
  }
  free(value->items);
  free(value->keys);
  free(value->string);
}

// The whole text must be one value with only whitespace around it. Any error gives NULL, and a
// non-NULL result is freed with json_free.
JVal* json_parse(const char* text, size_t length) {
  Parser p = {text, text + length, 0};
  JVal* value = calloc(1, sizeof *value);
  if (!value) abort();
  if (!parse_value(&p, value)) {
    json_clear(value);
    free(value);
    return NULL;
  }
  skip_space(&p);
  if (p.at != p.end) {
    json_free(value);
    return NULL;
  }
  return value;
}

void json_free(JVal* value) {
  if (!value) return;
  json_clear(value);
  free(value);
}

// Linear search. With duplicate keys the first one wins. A NULL or non-object argument gives NULL,
// so the accessors below fall back to their defaults.
const JVal* json_get(const JVal* object, const char* key) {
  if (!object || object->type != J_OBJECT) return NULL;
  for (size_t i = 0; i < object->count; ++i)
    if (strcmp(object->keys[i], key) == 0) return &object->items[i];
  return NULL;
}

// A missing key or a value of another type gives otherwise. The returned string belongs to the
// parsed tree.
const char* json_string(const JVal* object, const char* key, const char* otherwise) {
  const JVal* value = json_get(object, key);
  return value && value->type == J_STRING ? value->string : otherwise;
}

double json_number(const JVal* object, const char* key, double otherwise) {
  const JVal* value = json_get(object, key);
  return value && value->type == J_NUMBER ? value->number : otherwise;
}

BOOL json_bool(const JVal* object, const char* key, BOOL otherwise) {
  const JVal* value = json_get(object, key);
  return value && value->type == J_BOOL ? value->boolean : otherwise;
}

// A NULL value writes null. Numbers use %.17g, matching rec_num.
void json_write(Buf* b, const JVal* value) {
  char number[64];
  switch (value ? value->type : J_NULL) {
    case J_NULL:
      buf_text(b, "null");
      break;
    case J_BOOL:
      buf_text(b, value->boolean ? "true" : "false");
      break;
    case J_NUMBER:
      snprintf(number, sizeof number, "%.17g", value->number);
      buf_text(b, number);
      break;
    case J_STRING:
      buf_json_utf8(b, value->string);
      break;
    case J_ARRAY:
    case J_OBJECT:
      buf_text(b, value->type == J_ARRAY ? "[" : "{");
      for (size_t i = 0; i < value->count; ++i) {
        if (i) buf_text(b, ", ");
        if (value->type == J_OBJECT) {
          buf_json_utf8(b, value->keys[i]);
          buf_text(b, ": ");
        }
        json_write(b, &value->items[i]);
      }
      buf_text(b, value->type == J_ARRAY ? "]" : "}");
      break;
  }
}
