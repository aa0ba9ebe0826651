// `highlight(table, column, open, close)` as the full-text module's own answers it, built in time linear in
// the column's text. The module's version copies its whole output at every appended piece, so a column of
// many hits (a message of one-letter words) costs the square of its size, under the store's connection lock.
//
// The stores mark with "[%" and "%]" and keep only the first marked part of each column
// (db_utils::real_search_highlight). With those markers the output stops right after the marked part that
// read extracts, the rest is never tokenized: what it returns is always a prefix of the module's answer, and
// the first marked part of a prefix that holds a complete one is that of the whole answer. Any other
// markers get the module's whole answer.
#include "platform/simple/simple_highlight.h"

#include <cstring>
#include <string>
#include <string_view>
SQLITE_EXTENSION_INIT3

namespace {

constexpr std::string_view kStoreOpen = "[%";
constexpr std::string_view kStoreClose = "%]";

// A code no tokenizer answers with: the output is complete, stop tokenizing.
constexpr int kDone = SQLITE_DONE;

// The store's first-marked-part read (the first run of characters other than '%' between a "[%" and a
// "%]" right after it) fed the output as it grows. It only moves forward, and each decision it makes on
// a prefix is the one it makes on any longer text, so the whole scan is linear in the output.
class FirstMarkedPart {
 public:
  // True once the output so far holds the part the read extracts.
  bool foundIn(std::string_view out) {
    for (;;) {
      const size_t open = out.find(kStoreOpen, from_);
      if (open == std::string_view::npos) {
        // A "[%" starting earlier would already lie wholly in this output.
        if (!out.empty() && out.size() - 1 > from_) from_ = out.size() - 1;
        return false;
      }
      const size_t begin = open + kStoreOpen.size();
      const size_t end = out.find('%', begin);
      if (end == std::string_view::npos || end + 1 >= out.size()) {
        from_ = open;  // undecided until more output
        return false;
      }
      if (end > begin && out[end + 1] == ']') return true;
      from_ = end - 1;
    }
  }

 private:
  size_t from_ = 0;
};

// One call's state: the module's highlight context, with a std::string for the output.
struct Highlight {
  const Fts5ExtensionApi* api = nullptr;
  Fts5Context* fts = nullptr;
  int column = 0;
  const char* open = nullptr;  // null markers append nothing, as in the module
  const char* close = nullptr;
  const char* in = nullptr;
  int inBytes = 0;
  bool stopAtFirstPart = false;

  // The current coalesced hit: phrase instances of this column that share tokens form one, in tokens.
  int instCount = 0;
  int nextInst = 0;
  int hitStart = -1;
  int hitEnd = -1;

  int pos = 0;     // the next token's position
  int copied = 0;  // the input is in the output up to this byte
  bool marking = false;
  std::string out;
  FirstMarkedPart firstPart;
};

void appendMarker(Highlight& h, const char* marker) {
  if (marker != nullptr) h.out += marker;
}

// The input from the copied point to `to`, appended as the module appends a piece of it: up to the piece's
// first NUL, the rest of that piece dropped, the next piece appended as usual (the module's output is a C
// string extended piece by piece). A negative length copies up to the input's terminator. Each byte is looked
// at once.
void appendInput(Highlight& h, int to) {
  const char* from = h.in + h.copied;
  const int n = to - h.copied;
  if (n >= 0) {
    const std::string_view piece(from, static_cast<size_t>(n));
    h.out += piece.substr(0, piece.find('\0'));
  } else {
    h.out.append(from, std::strlen(from));
  }
}

int nextHit(Highlight& h) {
  h.hitStart = -1;
  h.hitEnd = -1;
  while (h.nextInst < h.instCount) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    const int rc = h.api->xInst(h.fts, h.nextInst, &phrase, &column, &offset);
    if (rc != SQLITE_OK) return rc;
    if (column == h.column) {
      const int end = offset - 1 + h.api->xPhraseSize(h.fts, phrase);
      if (h.hitStart < 0) {
        h.hitStart = offset;
        h.hitEnd = end;
      } else if (offset <= h.hitEnd) {
        if (end > h.hitEnd) h.hitEnd = end;
      } else {
        break;
      }
    }
    ++h.nextInst;
  }
  return SQLITE_OK;
}

// The module's per-token step: a marked part opens at a hit's first token and closes at the first later
// token outside a hit that does not follow the copied text directly, so hits with nothing between them
// form one part.
int onToken(void* context, int flags, const char*, int, int startByte, int endByte) {
  auto& h = *static_cast<Highlight*>(context);
  if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
  try {
    const int pos = h.pos++;
    if (h.marking && (pos <= h.hitStart || h.hitStart < 0) && startByte > h.copied) {
      appendMarker(h, h.close);
      h.marking = false;
      if (h.stopAtFirstPart && h.firstPart.foundIn(h.out)) return kDone;
    }
    if (pos == h.hitStart && !h.marking) {
      appendInput(h, startByte);
      appendMarker(h, h.open);
      h.copied = startByte;
      h.marking = true;
    }
    if (pos == h.hitEnd) {
      if (!h.marking) {
        appendMarker(h, h.open);
        h.marking = true;
      }
      appendInput(h, endByte);
      h.copied = endByte;
      return nextHit(h);
    }
    return SQLITE_OK;
  } catch (...) {
    return SQLITE_NOMEM;
  }
}

int highlightColumn(Highlight& h) {
  int rc = h.api->xInstCount(h.fts, &h.instCount);
  if (rc == SQLITE_OK) rc = nextHit(h);
  if (rc == SQLITE_OK) {
    if (h.api->iVersion >= 4) {
      const char* locale = nullptr;
      int localeBytes = 0;
      rc = h.api->xColumnLocale(h.fts, h.column, &locale, &localeBytes);
      // A column without hit is its own text: no token would mark anything.
      if (rc == SQLITE_OK && h.hitStart >= 0) {
        rc = h.api->xTokenize_v2(h.fts, h.in, h.inBytes, locale, localeBytes, &h, onToken);
      }
    } else if (h.hitStart >= 0) {
      rc = h.api->xTokenize(h.fts, h.in, h.inBytes, &h, onToken);
    }
  }
  if (rc == kDone) return SQLITE_OK;
  if (rc != SQLITE_OK) return rc;
  if (h.marking) appendMarker(h, h.close);
  appendInput(h, h.inBytes);
  return SQLITE_OK;
}

void highlightFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                       sqlite3_value** argv) {
  if (argc != 3) {
    sqlite3_result_error(ctx, "wrong number of arguments to function highlight()", -1);
    return;
  }
  Highlight h;
  h.api = api;
  h.fts = fts;
  h.column = sqlite3_value_int(argv[0]);
  h.open = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  h.close = reinterpret_cast<const char*>(sqlite3_value_text(argv[2]));
  h.stopAtFirstPart = h.open != nullptr && h.close != nullptr && h.open == kStoreOpen && h.close == kStoreClose;
  int rc = api->xColumnText(fts, h.column, &h.in, &h.inBytes);
  if (rc == SQLITE_RANGE) {
    sqlite3_result_text(ctx, "", -1, SQLITE_STATIC);
    return;
  }
  if (h.in == nullptr) {
    if (rc != SQLITE_OK) sqlite3_result_error_code(ctx, rc);
    return;  // a NULL column answers NULL
  }
  if (rc == SQLITE_OK) {
    try {
      rc = highlightColumn(h);
    } catch (...) {
      rc = SQLITE_NOMEM;
    }
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  // The output holds no NUL: the markers are C strings and every piece of input stops at its first one.
  // An output past the engine's length limit is answered as too big, not cut.
  sqlite3_result_text64(ctx, h.out.data(), h.out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

int registerSimpleHighlight(fts5_api* fts5) {
  return fts5->xCreateFunction(fts5, "highlight", nullptr, highlightFunction, nullptr);
}
