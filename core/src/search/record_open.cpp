/*
 * Counts one open in the database row and then in the loaded entry, and neither update depends on
 * the other's success.
 */
#include "search/record_open.h"

namespace nalvo {

void record_open(NameIndex& index, std::int64_t id, double now) {
    if (index.conn) {
        db::Stmt s = db::prepare(index.conn.get(), "UPDATE files SET opens = opens + 1, last_opened = ?1 WHERE id = ?2");
        if (s && s.bind(1, now) && s.bind(2, id)) s.step();
    }
    if (NameEntry* e = index.find(id)) {
        e->opens += 1;
        e->last_opened = now;
    }
}

}  // namespace nalvo
