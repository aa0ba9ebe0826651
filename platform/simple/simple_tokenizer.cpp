// Full-text tokenizer extension for the encrypted stores, loaded by name ("libsimple") into every
// connection. It registers the FTS5 tokenizer `simple`, the SQL function `simple_query`, and its own
// `highlight` (simple_highlight.cpp) in place of the module's.
//
// Tokens: a run of ASCII letters and digits (or other alphabetic scripts) is one word, lower-cased
// for ASCII; every CJK character, kana and hangul syllable, and every emoji is a token of its own, so
// a search for any part of a Chinese name or sentence finds it without a dictionary. Blanks and
// punctuation (ASCII, CJK and full-width) separate tokens and are never indexed. Offsets are byte
// offsets into the original text, which is what `highlight` needs to mark the right spans.
//
// `simple_query` turns a user's keyword into a query expression built only from double-quoted
// strings, so no keyword can smuggle in FTS5 operators (AND/OR/NOT/NEAR), column filters or
// wildcards of its own.
#include <sqlite3ext.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/simple/simple_highlight.h"
SQLITE_EXTENSION_INIT1

namespace {

enum class CharClass { kSeparator, kWord, kSingle };

struct CodePoint {
  uint32_t value;
  int length;  // bytes taken from the input
  bool valid;
};

// Malformed UTF-8 comes back as one invalid byte so that broken text still indexes its valid parts
// and decoding never reads past the end.
CodePoint decodeUtf8(const unsigned char* p, int n) {
  const unsigned char c = p[0];
  if (c < 0x80) return {c, 1, true};
  int len = 0;
  uint32_t value = 0;
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, value = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, value = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, value = c & 0x07, min = 0x10000;
  } else {
    return {0, 1, false};
  }
  if (len > n) return {0, 1, false};
  for (int i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {0, 1, false};
    value = (value << 6) | (p[i] & 0x3F);
  }
  // Over-long forms, surrogates and values past U+10FFFF are not text.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 1, false};
  return {value, len, true};
}

bool isCjk(uint32_t c) {
  return (c >= 0x2E80 && c <= 0x2FDF) ||  // radicals
         (c >= 0x3040 && c <= 0x31FF) ||  // kana, bopomofo, hangul compatibility jamo
         (c >= 0x3400 && c <= 0x4DBF) ||  // extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||  // unified ideographs
         (c >= 0xA960 && c <= 0xA97F) ||  // hangul jamo extended-A
         (c >= 0xAC00 && c <= 0xD7FF) ||  // hangul syllables and jamo extended-B
         (c >= 0xF900 && c <= 0xFAFF) ||  // compatibility ideographs
         (c >= 0xFF66 && c <= 0xFF9F) ||  // half-width katakana
         (c >= 0x20000 && c <= 0x3FFFF);  // supplementary ideographs
}

bool isSeparator(uint32_t c) {
  return (c >= 0x80 && c <= 0xBF) ||      // Latin-1 controls, punctuation and symbols
         c == 0xD7 || c == 0xF7 ||        // multiplication and division signs
         (c >= 0x2000 && c <= 0x2BFF) ||  // general punctuation, symbols, arrows, box drawing
         (c >= 0x3000 && c <= 0x303F) ||  // CJK symbols and punctuation, ideographic space
         (c >= 0xFE10 && c <= 0xFE6F) ||  // vertical and small forms, CJK compatibility forms
         (c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
         (c >= 0xFF5B && c <= 0xFF65) ||  // full-width punctuation
         c == 0xFEFF || c == 0xFFFD;      // byte-order mark, replacement character
}

CharClass classify(const CodePoint& cp) {
  if (!cp.valid) return CharClass::kSeparator;
  const uint32_t c = cp.value;
  if (c < 0x80) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alnum ? CharClass::kWord : CharClass::kSeparator;
  }
  if (isCjk(c)) return CharClass::kSingle;
  if (isSeparator(c)) return CharClass::kSeparator;
  if (c >= 0x1F000) return CharClass::kSingle;  // emoji and pictographs
  return CharClass::kWord;
}

struct Token {
  std::string text;
  int start;
  int end;
  bool word;           // a word (may be prefix-matched) rather than a single character
  bool startsSegment;  // a separator (or the start of the text) stands right before it
};

// Calls emit(token) for each token in order; stops early and returns emit's non-zero result.
template <typename Emit>
int tokenize(const char* text, int n, Emit&& emit) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  Token word{{}, 0, 0, true, true};
  bool inWord = false;
  bool afterSeparator = true;
  auto flushWord = [&]() -> int {
    if (!inWord) return 0;
    inWord = false;
    return emit(word);
  };
  int i = 0;
  while (i < n) {
    const CodePoint cp = decodeUtf8(p + i, n - i);
    const CharClass cls = classify(cp);
    if (cls == CharClass::kWord) {
      if (!inWord) {
        word.text.clear();
        word.start = i;
        word.startsSegment = afterSeparator;
        inWord = true;
      }
      for (int k = 0; k < cp.length; ++k) {
        char ch = static_cast<char>(p[i + k]);
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        word.text.push_back(ch);
      }
      word.end = i + cp.length;
      afterSeparator = false;
    } else {
      if (int rc = flushWord()) return rc;
      if (cls == CharClass::kSingle) {
        Token single{std::string(text + i, static_cast<size_t>(cp.length)), i, i + cp.length, false, afterSeparator};
        if (int rc = emit(single)) return rc;
        afterSeparator = false;
      } else {
        afterSeparator = true;
      }
    }
    i += cp.length;
  }
  return flushWord();
}

// --- FTS5 tokenizer -------------------------------------------------------------------------------

struct SimpleTokenizer {};

int simpleCreate(void*, const char**, int, Fts5Tokenizer** out) {
  *out = reinterpret_cast<Fts5Tokenizer*>(new (std::nothrow) SimpleTokenizer());
  return *out ? SQLITE_OK : SQLITE_NOMEM;
}

void simpleDelete(Fts5Tokenizer* tokenizer) { delete reinterpret_cast<SimpleTokenizer*>(tokenizer); }

int simpleTokenize(Fts5Tokenizer*, void* ctx, int /*flags*/, const char* text, int n,
                   int (*xToken)(void*, int, const char*, int, int, int)) {
  if (text == nullptr || n <= 0) return SQLITE_OK;
  try {
    return tokenize(text, n, [&](const Token& t) {
      return xToken(ctx, 0, t.text.data(), static_cast<int>(t.text.size()), t.start, t.end);
    });
  } catch (...) {
    return SQLITE_NOMEM;
  }
}

// --- simple_query ---------------------------------------------------------------------------------

void appendQuoted(std::string& out, const std::string& token) {
  out.push_back('"');
  for (char ch : token) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
}

// Each run of tokens with no separator between them becomes one phrase ("t1" + "t2" ...), so the
// characters of a CJK word must stand together; runs are ANDed. A run ending in a word matches it as
// a prefix, so results appear while the user is still typing.
std::string buildQuery(const char* text, int n) {
  std::string out;
  bool lastWasWord = false;
  tokenize(text, n, [&](const Token& t) {
    if (!out.empty()) {
      if (t.startsSegment) {
        if (lastWasWord) out.push_back('*');
        out += " AND ";
      } else {
        out += " + ";
      }
    }
    appendQuoted(out, t.text);
    lastWasWord = t.word;
    return 0;
  });
  if (out.empty()) return "\"\"";  // an empty phrase: matches nothing and is not a syntax error
  if (lastWasWord) out.push_back('*');
  return out;
}

void simpleQueryFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  try {
    const std::string query = buildQuery(text ? text : "", text ? n : 0);
    sqlite3_result_text(ctx, query.data(), static_cast<int>(query.size()), SQLITE_TRANSIENT);
  } catch (...) {
    sqlite3_result_error_nomem(ctx);
  }
}

fts5_api* fts5Api(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, reinterpret_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sqlite3_simple_init(sqlite3* db, char** errMsg,
                                                                          const sqlite3_api_routines* api) {
  {
    // Every connection of the process loads this extension, often two at once (the stores open on
    // their own threads); the routine table is the same each time, so it is written once and only read
    // afterwards, never rewritten under a tokenizer running on another connection.
    static std::mutex apiLock;
    std::lock_guard lock(apiLock);
    if (sqlite3_api != api) {
      SQLITE_EXTENSION_INIT2(api);
    }
  }
  fts5_api* fts5 = fts5Api(db);
  if (fts5 == nullptr || fts5->iVersion < 2) {
    if (errMsg) *errMsg = sqlite3_mprintf("libsimple: FTS5 is not available on this connection");
    return SQLITE_ERROR;
  }
  fts5_tokenizer tokenizer{simpleCreate, simpleDelete, simpleTokenize};
  int rc = fts5->xCreateTokenizer(fts5, "simple", nullptr, &tokenizer, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = registerSimpleHighlight(fts5);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function(db, "simple_query", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 simpleQueryFunc, nullptr, nullptr);
}
