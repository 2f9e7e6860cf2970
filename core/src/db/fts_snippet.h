// nalvo_snippet(fts, column, open, close, ellipsis, tokens), an FTS5 auxiliary
// function of the index's own (db/sql_functions.h adds it to each
// connection): the text that snippet() gives with the same arguments. The
// built-in function weighs every hit's window against every other hit of the
// row, which takes a tenth of a second for a common word in a long document;
// this one takes time in proportion to the hits, and reads the column's text
// only as far as the last hit and the chosen fragment. Called by SQLite on the
// thread that steps the statement.
//
// The fragment is chosen as snippet() chooses it. Every hit of the column
// proposes a window of `tokens` tokens starting at that hit, and the start of
// the sentence holding the hit, when that lies before it, proposes another (a
// sentence starts at the first token and at a token that follows white space
// after a '.' or ':'). A window scores 1,000 for each phrase with a hit inside
// it and 1 for each further hit; a sentence start adds 100, or 120 at the
// first token. The first window with the highest score wins. A hit's own window
// is then centred on the hits that it holds (from its first hit, half the
// tokens that they leave free earlier) and kept inside the text; a sentence
// start stays where it is. When the column has no more tokens than `tokens`,
// no sentence start is proposed. With no hit the fragment starts at the first
// token.
//
// The text: an ellipsis unless the fragment starts at the first token, then
// the column's text from the fragment's first token (from the start of the
// text at the first token) to the end of its last, then the rest of the text
// when that was the column's last token, else an ellipsis. Each run of hits
// that overlap (a hit and those that start before it ends) and that starts
// inside the fragment is put between open and close; one still open at the
// fragment's end is closed there.
#pragma once

#include <sqlite3.h>

namespace nalvo {

// The function's SQL name.
inline constexpr const char* kSnippetFunction = "nalvo_snippet";

// The function itself (argv: column, open, close, ellipsis, tokens).
void snippet_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                      sqlite3_value** argv);

}  // namespace nalvo
