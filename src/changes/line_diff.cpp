// As Python:
//
//     def unified_diff_lines(a, b, fromfile, tofile):
//         if len(a) <= WHOLE_DIFFLIB_LINES and len(b) <= WHOLE_DIFFLIB_LINES:
//             return list(difflib.unified_diff(a, b, fromfile, tofile, lineterm=""))
//         return unified(a, b, opcodes(matching_blocks(a, b)), fromfile, tofile)
//
//     def matching_blocks(a, b):            # [(i, j, n)]: a[i:i+n] == b[j:j+n], in order
//         blocks, todo = [], [(0, len(a), 0, len(b))]
//         while todo:
//             alo, ahi, blo, bhi = todo.pop()
//             <the equal lines at both ends of the stretch: blocks; the stretch shrinks>
//             if alo == ahi or blo == bhi:
//                 continue
//             if (ahi - alo) * (bhi - blo) <= DIFFLIB_STRETCH_LIMIT:
//                 blocks += [(alo + i, blo + j, n) for i, j, n in difflib.SequenceMatcher(
//                     None, a[alo:ahi], b[blo:bhi]).get_matching_blocks() if n]
//                 continue
//             # the longest sequence, in order on both sides, of lines found once on each side
//             anchors = longest_increasing(unique_pairs(a, alo, ahi, b, blo, bhi))
//             for (i, j), (next_i, next_j) in pairwise([(alo - 1, blo - 1), *anchors,
//                                                        (ahi, bhi)]):
//                 todo.append((i + 1, next_i, j + 1, next_j))
//             blocks += [(i, j, 1) for i, j in anchors]   # none: the stretch is replaced
//         return merged_adjacent(sorted(blocks))
//
// opcodes() and unified() are difflib's SequenceMatcher.get_opcodes, get_grouped_opcodes(3)
// and unified_diff(lineterm="") over those blocks, so the two paths write the same format.
#include "changes/line_diff.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace changes {

using namespace interp;

namespace {

struct Block {
    Py_ssize_t i;
    Py_ssize_t j;
    Py_ssize_t size;
};

struct Stretch {
    Py_ssize_t alo;
    Py_ssize_t ahi;
    Py_ssize_t blo;
    Py_ssize_t bhi;
};

enum class Tag : std::uint8_t { equal, replace, remove, insert };

struct Opcode {
    Tag tag;
    Py_ssize_t i1;
    Py_ssize_t i2;
    Py_ssize_t j1;
    Py_ssize_t j2;
};

PyObject* line_at(PyObject* lines, Py_ssize_t i) { return PyList_GET_ITEM(lines, i); }

bool same(PyObject* x, PyObject* y) {
    return x == y || check(PyObject_RichCompareBool(x, y, Py_EQ)) != 0;
}

// {line: its index, when lines[lo:hi] holds it once; None when more than once}
Ref occurrences(PyObject* lines, Py_ssize_t lo, Py_ssize_t hi) {
    Ref found = require(PyDict_New());
    for (Py_ssize_t i = lo; i < hi; ++i) {
        PyObject* line = line_at(lines, i);
        PyObject* seen = PyDict_GetItemWithError(found.get(), line);
        if (seen == nullptr) {
            if (PyErr_Occurred()) {
                raise();
            }
            check(PyDict_SetItem(found.get(), line, require(PyLong_FromSsize_t(i)).get()));
        } else if (seen != Py_None) {
            check(PyDict_SetItem(found.get(), line, Py_None));
        }
    }
    return found;
}

Py_ssize_t index_of(PyObject* found, PyObject* line) {
    PyObject* index = PyDict_GetItemWithError(found, line);
    if (index == nullptr) {
        if (PyErr_Occurred()) {
            raise();
        }
        return -1;
    }
    if (index == Py_None) {
        return -1;
    }
    const Py_ssize_t value = PyLong_AsSsize_t(index);
    if (value == -1 && PyErr_Occurred()) {
        raise();
    }
    return value;
}

// The longest sequence of the stretch's lines found once in a[alo:ahi] and once in b[blo:bhi]
// whose positions increase on both sides (patience sorting), as (i, j) pairs.
std::vector<Block> anchors(PyObject* a, PyObject* b, const Stretch& stretch) {
    Ref in_a = occurrences(a, stretch.alo, stretch.ahi);
    Ref in_b = occurrences(b, stretch.blo, stretch.bhi);
    std::vector<Block> pairs;
    for (Py_ssize_t i = stretch.alo; i < stretch.ahi; ++i) {
        PyObject* line = line_at(a, i);
        if (index_of(in_a.get(), line) != i) {
            continue;
        }
        const Py_ssize_t j = index_of(in_b.get(), line);
        if (j >= 0) {
            pairs.push_back(Block{i, j, 1});
        }
    }
    // tails[k]: the pair ending the best increasing run of length k + 1 found so far.
    std::vector<std::size_t> tails;
    std::vector<std::ptrdiff_t> before(pairs.size(), -1);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        auto at = std::lower_bound(
            tails.begin(), tails.end(), pairs[k].j,
            [&pairs](std::size_t tail, Py_ssize_t j) { return pairs[tail].j < j; });
        if (at != tails.begin()) {
            before[k] = static_cast<std::ptrdiff_t>(*(at - 1));
        }
        if (at == tails.end()) {
            tails.push_back(k);
        } else {
            *at = k;
        }
    }
    std::vector<Block> run;
    for (std::ptrdiff_t k = tails.empty() ? -1 : static_cast<std::ptrdiff_t>(tails.back()); k >= 0;
         k = before[static_cast<std::size_t>(k)]) {
        run.push_back(pairs[static_cast<std::size_t>(k)]);
    }
    std::reverse(run.begin(), run.end());
    return run;
}

// The stretch's blocks as difflib's matcher finds them.
void difflib_blocks(PyObject* a, PyObject* b, const Stretch& stretch, std::vector<Block>& blocks) {
    Ref part_a = require(PyList_GetSlice(a, stretch.alo, stretch.ahi));
    Ref part_b = require(PyList_GetSlice(b, stretch.blo, stretch.bhi));
    Ref matcher =
        call(attr(import_module(s::difflib), s::SequenceMatcher), Py_None, part_a, part_b);
    Ref found = method(matcher, s::get_matching_blocks);
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(found.get()); ++k) {
        PyObject* match = PyList_GET_ITEM(found.get(), k);
        Py_ssize_t values[3];
        for (Py_ssize_t field = 0; field < 3; ++field) {
            values[field] = PyLong_AsSsize_t(PyTuple_GET_ITEM(match, field));
            if (values[field] == -1 && PyErr_Occurred()) {
                raise();
            }
        }
        if (values[2] > 0) {
            blocks.push_back(Block{stretch.alo + values[0], stretch.blo + values[1], values[2]});
        }
    }
}

std::vector<Block> matching_blocks(PyObject* a, PyObject* b) {
    std::vector<Block> blocks;
    std::vector<Stretch> todo{Stretch{0, PyList_GET_SIZE(a), 0, PyList_GET_SIZE(b)}};
    while (!todo.empty()) {
        Stretch stretch = todo.back();
        todo.pop_back();
        Py_ssize_t head = 0;
        while (stretch.alo + head < stretch.ahi && stretch.blo + head < stretch.bhi &&
               same(line_at(a, stretch.alo + head), line_at(b, stretch.blo + head))) {
            ++head;
        }
        if (head > 0) {
            blocks.push_back(Block{stretch.alo, stretch.blo, head});
            stretch.alo += head;
            stretch.blo += head;
        }
        Py_ssize_t tail = 0;
        while (stretch.alo < stretch.ahi - tail && stretch.blo < stretch.bhi - tail &&
               same(line_at(a, stretch.ahi - tail - 1), line_at(b, stretch.bhi - tail - 1))) {
            ++tail;
        }
        if (tail > 0) {
            stretch.ahi -= tail;
            stretch.bhi -= tail;
            blocks.push_back(Block{stretch.ahi, stretch.bhi, tail});
        }
        if (stretch.alo == stretch.ahi || stretch.blo == stretch.bhi) {
            continue;
        }
        if ((stretch.ahi - stretch.alo) * (stretch.bhi - stretch.blo) <= difflib_stretch_limit) {
            difflib_blocks(a, b, stretch, blocks);
            continue;
        }
        Py_ssize_t i = stretch.alo;
        Py_ssize_t j = stretch.blo;
        for (const Block& anchor : anchors(a, b, stretch)) {
            todo.push_back(Stretch{i, anchor.i, j, anchor.j});
            blocks.push_back(anchor);
            i = anchor.i + 1;
            j = anchor.j + 1;
        }
        if (i != stretch.alo) {
            todo.push_back(Stretch{i, stretch.ahi, j, stretch.bhi});
        }
    }
    std::sort(blocks.begin(), blocks.end(),
              [](const Block& x, const Block& y) { return x.i < y.i; });
    std::vector<Block> merged;
    for (const Block& block : blocks) {
        if (!merged.empty() && merged.back().i + merged.back().size == block.i &&
            merged.back().j + merged.back().size == block.j) {
            merged.back().size += block.size;
        } else {
            merged.push_back(block);
        }
    }
    return merged;
}

// SequenceMatcher.get_opcodes over `blocks`.
std::vector<Opcode> opcodes(const std::vector<Block>& blocks, Py_ssize_t la, Py_ssize_t lb) {
    std::vector<Opcode> codes;
    Py_ssize_t i = 0;
    Py_ssize_t j = 0;
    auto step = [&](const Block& block) {
        if (i < block.i && j < block.j) {
            codes.push_back(Opcode{Tag::replace, i, block.i, j, block.j});
        } else if (i < block.i) {
            codes.push_back(Opcode{Tag::remove, i, block.i, j, block.j});
        } else if (j < block.j) {
            codes.push_back(Opcode{Tag::insert, i, block.i, j, block.j});
        }
        i = block.i + block.size;
        j = block.j + block.size;
        if (block.size > 0) {
            codes.push_back(Opcode{Tag::equal, block.i, i, block.j, j});
        }
    };
    for (const Block& block : blocks) {
        step(block);
    }
    step(Block{la, lb, 0});
    return codes;
}

// SequenceMatcher.get_grouped_opcodes(n).
std::vector<std::vector<Opcode>> grouped(std::vector<Opcode> codes, Py_ssize_t n) {
    if (codes.empty()) {
        codes.push_back(Opcode{Tag::equal, 0, 1, 0, 1});
    }
    if (codes.front().tag == Tag::equal) {
        Opcode& first = codes.front();
        first.i1 = std::max(first.i1, first.i2 - n);
        first.j1 = std::max(first.j1, first.j2 - n);
    }
    if (codes.back().tag == Tag::equal) {
        Opcode& last = codes.back();
        last.i2 = std::min(last.i2, last.i1 + n);
        last.j2 = std::min(last.j2, last.j1 + n);
    }
    std::vector<std::vector<Opcode>> groups;
    std::vector<Opcode> group;
    for (Opcode code : codes) {
        if (code.tag == Tag::equal && code.i2 - code.i1 > n + n) {
            group.push_back(Opcode{Tag::equal, code.i1, std::min(code.i2, code.i1 + n), code.j1,
                                   std::min(code.j2, code.j1 + n)});
            groups.push_back(std::move(group));
            group.clear();
            code.i1 = std::max(code.i1, code.i2 - n);
            code.j1 = std::max(code.j1, code.j2 - n);
        }
        group.push_back(code);
    }
    if (!group.empty() && !(group.size() == 1 && group.front().tag == Tag::equal)) {
        groups.push_back(std::move(group));
    }
    return groups;
}

// difflib's _format_range_unified: "START" for one line, else "START,LENGTH" (START one less
// for an empty range).
Ref unified_range(Py_ssize_t start, Py_ssize_t stop) {
    Py_ssize_t beginning = start + 1;
    const Py_ssize_t length = stop - start;
    if (length == 1) {
        return require(PyUnicode_FromFormat("%zd", beginning));
    }
    if (length == 0) {
        --beginning;
    }
    return require(PyUnicode_FromFormat("%zd,%zd", beginning, length));
}

void append_lines(PyObject* out, PyObject* prefix, PyObject* lines, Py_ssize_t lo, Py_ssize_t hi) {
    for (Py_ssize_t k = lo; k < hi; ++k) {
        check(PyList_Append(out, require(PyUnicode_Concat(prefix, line_at(lines, k))).get()));
    }
}

Ref unified(PyObject* a, PyObject* b, const std::vector<std::vector<Opcode>>& groups,
            PyObject* fromfile, PyObject* tofile) {
    Ref out = require(PyList_New(0));
    for (const std::vector<Opcode>& group : groups) {
        if (PyList_GET_SIZE(out.get()) == 0) {
            check(PyList_Append(out.get(), text(s::dash_dash_dash_, fromfile).get()));
            check(PyList_Append(out.get(), text(s::plus_plus_plus_, tofile).get()));
        }
        const Opcode& first = group.front();
        const Opcode& last = group.back();
        check(PyList_Append(out.get(),
                            text(s::hunk_start, unified_range(first.i1, last.i2), s::blank_plus,
                                 unified_range(first.j1, last.j2), s::hunk_end)
                                .get()));
        for (const Opcode& code : group) {
            if (code.tag == Tag::equal) {
                append_lines(out.get(), s::blank, a, code.i1, code.i2);
                continue;
            }
            if (code.tag == Tag::replace || code.tag == Tag::remove) {
                append_lines(out.get(), s::dash, a, code.i1, code.i2);
            }
            if (code.tag == Tag::replace || code.tag == Tag::insert) {
                append_lines(out.get(), s::plus, b, code.j1, code.j2);
            }
        }
    }
    return out;
}

} // namespace

Ref unified_diff_lines(PyObject* a, PyObject* b, PyObject* fromfile, PyObject* tofile) {
    if (PyList_GET_SIZE(a) <= whole_difflib_lines && PyList_GET_SIZE(b) <= whole_difflib_lines) {
        Ref diff = call(attr(import_module(s::difflib), s::unified_diff), a, b, fromfile, tofile,
                        kw(s::lineterm, k::empty_str));
        return require(PySequence_List(diff.get()));
    }
    constexpr Py_ssize_t context = 3;
    return unified(
        a, b,
        grouped(opcodes(matching_blocks(a, b), PyList_GET_SIZE(a), PyList_GET_SIZE(b)), context),
        fromfile, tofile);
}

} // namespace changes
