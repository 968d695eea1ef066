// Conversion of Python arguments into native values, shared by the binding
// units (see PyDataSet.h).
//
// A data set arrives as a list of lists of floats, as a 2-D buffer (a NumPy
// array or memoryview of any real item type, in any layout), or as any
// sequence of sequences of numbers.  The common forms are copied without a
// call into Python per number, and the finiteness and magnitude checks are
// made during the copy.  Anything wrong is refused with a short TypeError or
// ValueError that names the vector, the component and what was found there:
// a failed conversion must never fall back to pybind11's generic message,
// which prints every argument (the whole data set) and names no position.
#include "PyDataSet.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace vqpy {

void RaiseType(const std::string& m) { throw pybind11::type_error(m); }
void RaiseValue(const std::string& m) { throw pybind11::value_error(m); }

// ------------------------------------------------------------------ messages

// What was found in place of a number or a vector: the type, and the value
// when it is short to show (numbers, and the start of strings).
std::string Describe(PyObject* x) {
    std::string text = Py_TYPE(x)->tp_name;
    PyObject* shown = nullptr;
    int overflow = 0;
    if (PyFloat_Check(x) || PyBool_Check(x)) {
        shown = PyObject_Repr(x);
    } else if (PyLong_Check(x)) {
        PyLong_AsLongLongAndOverflow(x, &overflow);
        shown = overflow ? PyUnicode_FromString("beyond 64 bits") : PyObject_Repr(x);
    } else if (PyUnicode_Check(x) || PyBytes_Check(x)) {
        const Py_ssize_t n = PyUnicode_Check(x) ? PyUnicode_GET_LENGTH(x) : PyBytes_GET_SIZE(x);
        PyObject* head = PyUnicode_Check(x) ? PyUnicode_Substring(x, 0, 24) : PySequence_GetSlice(x, 0, 24);
        if (head) {
            shown = PyObject_Repr(head);
            Py_DECREF(head);
        }
        if (shown && n > 24) {
            PyObject* more = PyUnicode_FromFormat("%U...", shown);
            Py_DECREF(shown);
            shown = more;
        }
    }
    if (shown) {
        if (const char* s = PyUnicode_AsUTF8(shown)) text += std::string(" (") + s + ")";
        Py_DECREF(shown);
    }
    PyErr_Clear();  // a failed repr only shortens the message
    return text;
}

namespace {

// The piece of TPieceScope: index of its first vector in the whole set and
// the whole set's size (-1: the data set read is the whole).
struct TPiece {
    Py_ssize_t First = 0;
    Py_ssize_t Total = -1;
};
thread_local TPiece tPiece;

double Limit(Py_ssize_t N, Py_ssize_t D) { return vqdata::MagnitudeLimit(tPiece.Total >= 0 ? tPiece.Total : N, D); }

std::string At(const TNames& n, Py_ssize_t i) {
    if (&n == &kDataSet) i += tPiece.First;
    return std::string(n.whole) + ": " + n.vector + " " + std::to_string(i);
}
std::string At(const TNames& n, Py_ssize_t i, Py_ssize_t k) {
    return At(n, i) + " " + n.component + " " + std::to_string(k);
}

// Checks for pending signals (Ctrl-C) every 2^16 numbers read, so that the
// conversion of a large data set can be interrupted too.
class TSignalPoll {
public:
    void Add(std::size_t n) {
        done_ += n;
        if (done_ < (std::size_t(1) << 16)) return;
        done_ = 0;
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    }

private:
    std::size_t done_ = 0;
};

// ------------------------------------------------------------ buffer items

// The item type of a buffer (struct-module format) as far as it is a real
// number: a float of 2, 4, 8 bytes or long double, an integer of 1 to 8
// bytes, or a bool; in native or swapped byte order.
struct TItemFormat {
    char kind = 0;  // 'f' float, 'i' signed, 'u' unsigned, '?' bool
    int size = 0;
    bool swap = false;
};

// False when the buffer holds no real numbers (objects, records, strings);
// complex items are refused here, since a copy would drop the imaginary part.
bool ParseFormat(const Py_buffer& view, const std::string& where, TItemFormat& f) {
    const char* s = view.format ? view.format : "B";
    const bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    bool native = true;
    if (*s == '@' || *s == '=') {
        ++s;
    } else if (*s == '<' || *s == '>' || *s == '!') {
        f.swap = (*s == '<') != little;
        native = false;
        ++s;
    }
    if (*s == 'Z')
        RaiseType(where + " holds complex numbers (buffer format '" + view.format + "'); the data must be real");
    if (*s == 0 || s[1] != 0) return false;
    const int size = int(view.itemsize);
    f.size = size;
    switch (*s) {
    case 'e': f.kind = 'f'; return size == 2;
    case 'f': f.kind = 'f'; return size == 4;
    case 'd': f.kind = 'f'; return size == 8;
    case 'g': f.kind = 'f'; return native && size == int(sizeof(long double));
    case '?': f.kind = '?'; break;
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
    case 'n': f.kind = 'i'; break;
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
    case 'N': f.kind = 'u'; break;
    default: return false;
    }
    return size == 1 || size == 2 || size == 4 || size == 8;
}

// IEEE half precision to double (exact).
double HalfToDouble(std::uint16_t h) {
    const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    if (e == 0) return sign * std::ldexp(double(m), -24);
    if (e == 31) return m ? std::numeric_limits<double>::quiet_NaN() : sign * std::numeric_limits<double>::infinity();
    return sign * std::ldexp(double(m | 0x400), e - 25);
}

// The value of type T whose bytes start at p (of any alignment).
template <class T>
T Bytes(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One item of any accepted format, converted to double as NumPy's own
// conversion does (integers round to nearest).
double LoadItem(const char* p, const TItemFormat& f) {
    if (f.kind == 'f' && f.size == int(sizeof(long double)) && f.size > 8) return double(Bytes<long double>(p));
    unsigned char b[8];
    std::memcpy(b, p, f.size);
    if (f.swap)
        for (int a = 0, z = f.size - 1; a < z; ++a, --z) std::swap(b[a], b[z]);
    switch (f.kind) {
    case 'f':
        if (f.size == 8) return Bytes<double>(b);
        if (f.size == 4) return Bytes<float>(b);
        return HalfToDouble(Bytes<std::uint16_t>(b));
    case '?': return b[0] ? 1.0 : 0.0;
    case 'i':
        switch (f.size) {
        case 1: return Bytes<std::int8_t>(b);
        case 2: return Bytes<std::int16_t>(b);
        case 4: return Bytes<std::int32_t>(b);
        default: return double(Bytes<std::int64_t>(b));
        }
    default:
        switch (f.size) {
        case 1: return b[0];
        case 2: return Bytes<std::uint16_t>(b);
        case 4: return Bytes<std::uint32_t>(b);
        default: return double(Bytes<std::uint64_t>(b));
        }
    }
}

// A buffer view released on scope exit.
class TBuffer {
public:
    // False (no error set) when obj exports no strided buffer.
    bool Get(PyObject* obj) {
        if (!PyObject_CheckBuffer(obj)) return false;
        if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        return true;
    }
    ~TBuffer() {
        if (held_) PyBuffer_Release(&view);
    }
    Py_buffer view{};

private:
    bool held_ = false;
};

std::string Shape(const Py_buffer& v) {
    std::string s;
    for (int d = 0; d < v.ndim; ++d) s += (d ? " x " : "") + std::to_string(v.shape[d]);
    return s;
}

// Index of the first of out[0..count) that is not finite or beyond limit;
// count when all are good.  It runs on each block just written, while the
// block is still in cache.  Two lanes at a time: |x| <= limit is false for
// NaN as for infinities, and an explicit vector comparison is the one the
// compiler does not keep scalar for fear of NaN.
Py_ssize_t FirstBad(const double* out, Py_ssize_t count, double limit) {
    typedef double V2 __attribute__((vector_size(16), aligned(8)));
    typedef long long M2 __attribute__((vector_size(16)));
    const M2 absMask = M2{} + 0x7fffffffffffffffLL;
    const V2 lim = V2{} + limit;
    M2 ok = M2{} - 1;
    Py_ssize_t k = 0;
    for (; k + 2 <= count; k += 2) {
        V2 x;
        std::memcpy(&x, out + k, sizeof x);
        ok &= ((V2)((M2)x & absMask) <= lim);
    }
    bool good = (ok[0] & ok[1]) != 0;
    for (; k < count; ++k) good = good && std::fabs(out[k]) <= limit;
    if (good) return count;
    k = 0;
    while (std::fabs(out[k]) <= limit) ++k;
    return k;
}

// Copies `count` items, `stride` bytes apart, into out as doubles.  The
// common float64 and float32 rows are plain loops that the compiler
// vectorises.
template <class T>
void CopyItems(const char* p, Py_ssize_t stride, Py_ssize_t count, double* out) {
    if (stride == Py_ssize_t(sizeof(T))) {
        for (Py_ssize_t k = 0; k < count; ++k) {
            T v;
            std::memcpy(&v, p + k * Py_ssize_t(sizeof(T)), sizeof(T));
            out[k] = double(v);
        }
    } else {
        for (Py_ssize_t k = 0; k < count; ++k) {
            T v;
            std::memcpy(&v, p + k * stride, sizeof(T));
            out[k] = double(v);
        }
    }
}

// The same for any accepted item format; with a limit, returns the index of
// the first value that is not finite or beyond it (count when none).
Py_ssize_t CopyItems(const char* p, Py_ssize_t stride, Py_ssize_t count, const TItemFormat& f, double* out,
                     const double* limit) {
    if (!f.swap && f.kind == 'f' && f.size == 8) {
        CopyItems<double>(p, stride, count, out);
    } else if (!f.swap && f.kind == 'f' && f.size == 4) {
        CopyItems<float>(p, stride, count, out);
    } else {
        for (Py_ssize_t k = 0; k < count; ++k) out[k] = LoadItem(p + k * stride, f);
    }
    return limit ? FirstBad(out, count, *limit) : count;
}

// ------------------------------------------------------------ tables

// An object that offers NumPy's array protocol but no buffer (a pandas or
// polars DataFrame, a PyTorch CPU tensor, an xarray DataArray) is read as
// the array its __array__() gives, as np.asarray reads it.  Read as a
// sequence instead, a DataFrame would give its columns (df[i] is column i)
// or fail on labels.  Null when src is to be read as it is: lists, tuples
// and buffers are tables already.
pybind11::object AsTable(PyObject* src, const std::string& where) {
    if (PyList_CheckExact(src) || PyTuple_CheckExact(src) || PyObject_CheckBuffer(src)) return {};
    if (PyUnicode_Check(src) || PyBytes_Check(src)) return {};
    PyObject* method = PyObject_GetAttrString(src, "__array__");
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pybind11::error_already_set();
        PyErr_Clear();
        return {};
    }
    PyObject* array = PyObject_CallNoArgs(method);
    Py_DECREF(method);
    if (!array) throw pybind11::error_already_set();
    auto table = pybind11::reinterpret_steal<pybind11::object>(array);
    if (!PyObject_CheckBuffer(array))
        RaiseType(where + ": __array__() of the " + Py_TYPE(src)->tp_name + " gave a " + Py_TYPE(array)->tp_name +
                  ", not an array");
    return table;
}

// ------------------------------------------------------------- one number

// One component held as a Python object, converted as pybind11 converts a
// double (floats, ints, anything with __float__ or __index__), except that
// complex numbers are refused rather than losing their imaginary part.
double Number(PyObject* x, const TNames& n, Py_ssize_t i, Py_ssize_t k) {
    if (PyFloat_CheckExact(x)) return PyFloat_AS_DOUBLE(x);
    if (PyLong_Check(x)) {
        const double v = PyFloat_AsDouble(x);
        if (v == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw pybind11::error_already_set();
            PyErr_Clear();
            RaiseValue(At(n, i, k) + " is an int too large for a double");
        }
        return v;
    }
    if (PyComplex_Check(x)) RaiseType(At(n, i, k) + " must be a real number, not " + Describe(x));
    if (!PyFloat_Check(x) && PyObject_CheckBuffer(x)) {
        // NumPy's complex scalars convert through __float__ with a warning
        // only; their buffer says what they are.
        TBuffer b;
        if (b.Get(x)) {
            const char* f = b.view.format ? b.view.format : "";
            if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') ++f;
            if (*f == 'Z') RaiseType(At(n, i, k) + " must be a real number, not " + Describe(x));
        }
    }
    pybind11::detail::make_caster<double> conv;
    Py_INCREF(x);  // its own __float__ may drop the container's reference
    const bool ok = conv.load(x, true);
    const std::string found = ok ? std::string() : Describe(x);
    Py_DECREF(x);
    if (!ok) RaiseType(At(n, i, k) + " must be a real number, not " + found);
    return pybind11::detail::cast_op<double>(conv);
}

// ------------------------------------------------------------- one vector

// A row of a data set, read component by component: an exact list or tuple
// directly, a 1-D buffer of real items directly, any other sequence item by
// item.  Sizes are read again at every step, because the __float__ of an odd
// item may change the lists while they are read.
class TVector {
public:
    TVector(PyObject* row, const TNames& n, Py_ssize_t i) : row_(row), n_(n), i_(i) {
        // A row with the array protocol (a pandas Series) is read by
        // position, from its array, never by label.
        table_ = AsTable(row, At(n, i));
        if (table_) row = row_ = table_.ptr();
        if (PyList_CheckExact(row) || PyTuple_CheckExact(row)) {
            kind_ = Fast;
            return;
        }
        if (PyUnicode_Check(row) || PyBytes_Check(row) || !PySequence_Check(row))
            RaiseType(At(n, i) + " must be a sequence of numbers, not " + Describe(row));
        if (buf_.Get(row)) {
            if (buf_.view.ndim == 0)
                RaiseType(At(n, i) + " must be a sequence of numbers, not a 0-dimensional " + Py_TYPE(row)->tp_name);
            if (buf_.view.ndim == 1 && ParseFormat(buf_.view, At(n, i), fmt_)) {
                kind_ = Buffer;
                return;
            }
        }
        kind_ = Generic;
        claimed_ = PySequence_Size(row);
        if (claimed_ < 0) throw pybind11::error_already_set();
    }

    // Components as the row states them now.
    Py_ssize_t Size() const {
        switch (kind_) {
        case Fast: return Py_SIZE(row_);
        case Buffer: return buf_.view.shape[0];
        default: return claimed_;
        }
    }

    // Reads the first `count` components (at most Size()) into out; with a
    // limit, refuses a value that is not finite or beyond it.
    void Read(Py_ssize_t count, double* out, const double* limit, Py_ssize_t D) {
        if (kind_ == Buffer) {
            const Py_ssize_t k =
                CopyItems(static_cast<const char*>(buf_.view.buf), buf_.view.strides[0], count, fmt_, out, limit);
            if (k < count) RaiseValue(vqdata::BadValue(At(n_, i_, k), out[k], *limit));
            return;
        }
        for (Py_ssize_t k = 0; k < count; ++k) {
            const double v = kind_ == Fast ? FastItem(k, D) : Number(Item(k).ptr(), n_, i_, k);
            if (limit && !(std::fabs(v) <= *limit)) RaiseValue(vqdata::BadValue(At(n_, i_, k), v, *limit));
            out[k] = v;
        }
    }

    // Every component, for the whole-row conversions.  A sequence that
    // claims more items than it has is caught by Item, so nothing is sized
    // by its claim alone.
    std::vector<double> ReadAll() {
        std::vector<double> v;
        if (kind_ == Generic) {
            for (Py_ssize_t k = 0; k < claimed_; ++k) v.push_back(Number(Item(k).ptr(), n_, i_, k));
            return v;
        }
        v.resize(std::size_t(Size()));
        if (kind_ == Buffer) {
            Read(Size(), v.data(), nullptr, 0);
        } else {
            for (Py_ssize_t k = 0; k < Py_ssize_t(v.size()); ++k)
                v[std::size_t(k)] = FastItem(k, Py_ssize_t(v.size()));
        }
        return v;
    }

    std::string Short(Py_ssize_t has, Py_ssize_t D) const {
        return At(n_, i_) + " has " + std::to_string(has) + " components, fewer than the " + std::to_string(D) +
               " of the first vector";
    }

private:
    enum { Fast, Buffer, Generic } kind_ = Generic;

    double FastItem(Py_ssize_t k, Py_ssize_t D) {
        if (k >= Py_SIZE(row_)) RaiseValue(Short(Py_SIZE(row_), D));
        PyObject* x = PyList_CheckExact(row_) ? PyList_GET_ITEM(row_, k) : PyTuple_GET_ITEM(row_, k);
        return PyFloat_CheckExact(x) ? PyFloat_AS_DOUBLE(x) : Number(x, n_, i_, k);
    }

    pybind11::object Item(Py_ssize_t k) {
        PyObject* x = PySequence_GetItem(row_, k);
        if (!x) {
            if (PyErr_ExceptionMatches(PyExc_IndexError))
                pybind11::raise_from(PyExc_ValueError,
                                     (At(n_, i_) + " claims " + std::to_string(claimed_) + " " + n_.component +
                                      "s (__len__) but has only " + std::to_string(k))
                                         .c_str());
            throw pybind11::error_already_set();
        }
        return pybind11::reinterpret_steal<pybind11::object>(x);
    }

    pybind11::object table_;  // what __array__() gave, when the row has it
    PyObject* row_;
    const TNames& n_;
    Py_ssize_t i_;
    TBuffer buf_;
    TItemFormat fmt_;
    Py_ssize_t claimed_ = 0;
};

// ------------------------------------------------------------ data sets

// The rows of a data set in order: an exact list or tuple directly, any
// other sequence by index as pybind11 reads it.  Refuses what is no sequence.
class TRows {
public:
    TRows(PyObject* src, const TNames& n) : src_(src), n_(n) {
        if (PyUnicode_Check(src) || PyBytes_Check(src) || !PySequence_Check(src))
            RaiseType(std::string(n.whole) +
                      " must be a sequence of vectors (such as a list of lists of floats "
                      "or a 2-D array), not " +
                      Describe(src));
        fast_ = PyList_CheckExact(src) || PyTuple_CheckExact(src);
        count_ = PySequence_Size(src);
        if (count_ < 0) throw pybind11::error_already_set();
    }
    Py_ssize_t Count() const { return count_; }

    pybind11::object Row(Py_ssize_t i) {
        if (fast_) {
            if (i >= Py_SIZE(src_))
                RaiseValue(std::string(n_.whole) + ": the list of vectors shrank from " + std::to_string(count_) +
                           " to " + std::to_string(Py_SIZE(src_)) + " while it was read");
            PyObject* r = PyList_CheckExact(src_) ? PyList_GET_ITEM(src_, i) : PyTuple_GET_ITEM(src_, i);
            return pybind11::reinterpret_borrow<pybind11::object>(r);
        }
        PyObject* r = PySequence_GetItem(src_, i);
        if (!r) {
            if (PyErr_ExceptionMatches(PyExc_IndexError))
                pybind11::raise_from(PyExc_ValueError,
                                     (std::string(n_.whole) + " claims " + std::to_string(count_) + " " + n_.vector +
                                      "s (__len__) but has only " + std::to_string(i))
                                         .c_str());
            throw pybind11::error_already_set();
        }
        return pybind11::reinterpret_steal<pybind11::object>(r);
    }

private:
    PyObject* src_;
    const TNames& n_;
    bool fast_ = false;
    Py_ssize_t count_ = 0;
};

void CheckCounts(const TNames& n, Py_ssize_t N, Py_ssize_t D) {
    if (N > INT_MAX)
        RaiseValue(std::string(n.whole) + " holds " + std::to_string(N) + " vectors, more than the " +
                   std::to_string(INT_MAX) + " that can be indexed");
    if (D > INT_MAX)
        RaiseValue(std::string(n.whole) + ": the first vector has " + std::to_string(D) +
                   " components, more than the " + std::to_string(INT_MAX) + " that can be indexed");
}

[[noreturn]] void OutOfMemory(const TNames& n, Py_ssize_t N, Py_ssize_t D) {
    PyErr_SetString(PyExc_MemoryError, (std::string(n.whole) + ": " + std::to_string(N) + " vectors of " +
                                        std::to_string(D) + " components do not fit in memory")
                                           .c_str());
    throw pybind11::error_already_set();
}

// A 2-D buffer of real items: true with the view held in b and its item
// format in f.  False when src is to be read as a sequence instead (no
// buffer, a 1-D buffer, a buffer of objects); any other buffer is refused.
bool MatrixBuffer(PyObject* src, const TNames& n, TBuffer& b, TItemFormat& f) {
    if (!b.Get(src)) return false;
    const Py_buffer& v = b.view;
    const std::string what = n.whole;
    if (v.ndim == 0 || v.ndim > 2)
        RaiseType(what + " must be 2-dimensional (vectors x components), not a " + std::to_string(v.ndim) +
                  "-dimensional " + Py_TYPE(src)->tp_name + " of shape (" + Shape(v) + ")");
    if (ParseFormat(v, what, f)) return v.ndim == 2;
    const char* fmt = v.format ? v.format : "B";
    if (std::strcmp(fmt, "O") == 0 || v.ndim == 1) return false;
    RaiseType(what + " holds no real numbers (buffer format '" + fmt + "')");
}

// A C-contiguous buffer of aligned native doubles or floats, the usual
// NumPy array, is appended to X in blocks by vector::insert, which copies
// (or widens) without zero-filling the storage first; each block is checked
// while it is in cache.  False for any other layout.
template <class T>
void AppendBlocks(const T* src, std::size_t total, Py_ssize_t D, double limit, TMatrix& X, TSignalPoll& poll) {
    const std::size_t block = 8192;
    for (std::size_t at = 0; at < total; at += block) {
        const std::size_t n = std::min(block, total - at);
        X.Values.insert(X.Values.end(), src + at, src + at + n);
        const Py_ssize_t k = FirstBad(X.Values.data() + at, Py_ssize_t(n), limit);
        if (k < Py_ssize_t(n))
            RaiseValue(vqdata::BadValue(At(kDataSet, Py_ssize_t((at + k) / D), Py_ssize_t((at + k) % D)),
                                        X.Values[at + k], limit));
        poll.Add(n);
    }
}

bool AppendContiguous(const Py_buffer& v, const TItemFormat& f, Py_ssize_t N, Py_ssize_t D, double limit, TMatrix& X,
                      TSignalPoll& poll) {
    if (f.swap || f.kind != 'f' || (f.size != 8 && f.size != 4) || N == 0 || D == 0) return false;
    if (v.strides[1] != f.size || v.strides[0] != D * f.size || std::uintptr_t(v.buf) % f.size != 0) return false;
    const std::size_t total = std::size_t(N) * std::size_t(D);
    try {
        X.Values.reserve(total);
    } catch (const std::bad_alloc&) {
        OutOfMemory(kDataSet, N, D);
    }
    if (f.size == 8)
        AppendBlocks(static_cast<const double*>(v.buf), total, D, limit, X, poll);
    else
        AppendBlocks(static_cast<const float*>(v.buf), total, D, limit, X, poll);
    return true;
}

// A 2-D buffer of real items straight into X (N = shape[0], D = shape[1]).
bool ReadMatrixBuffer(PyObject* src, TMatrix& X) {
    TBuffer b;
    TItemFormat f;
    if (!MatrixBuffer(src, kDataSet, b, f)) return false;
    const Py_buffer& v = b.view;
    const Py_ssize_t N = v.shape[0], D = N > 0 ? v.shape[1] : 0;
    CheckCounts(kDataSet, N, D);
    X.N = int(N);
    X.D = int(D);
    const double limit = Limit(N, D);
    TSignalPoll poll;
    if (AppendContiguous(v, f, N, D, limit, X, poll)) return true;
    try {
        X.Values.resize(std::size_t(N) * std::size_t(D));
    } catch (const std::bad_alloc&) {
        OutOfMemory(kDataSet, N, D);
    }
    for (Py_ssize_t i = 0; i < N; ++i) {
        double* out = X.Row(int(i));
        const Py_ssize_t k =
            CopyItems(static_cast<const char*>(v.buf) + i * v.strides[0], v.strides[1], D, f, out, &limit);
        if (k < D) RaiseValue(vqdata::BadValue(At(kDataSet, i, k), out[k], limit));
        poll.Add(std::size_t(D) + 1);
    }
    return true;
}

}  // namespace

// A data set packed into X: the first vector's length is D, every vector
// must have at least D components and only the first D are read; every
// value must be finite and within vqdata::MagnitudeLimit(N, D).
TMatrix ReadMatrix(PyObject* src) {
    TMatrix X;
    const pybind11::object table = AsTable(src, kDataSet.whole);
    if (table) src = table.ptr();
    if (ReadMatrixBuffer(src, X)) return X;
    TRows rows(src, kDataSet);
    const Py_ssize_t N = rows.Count();
    if (N == 0) return X;
    TSignalPoll poll;
    // The first vector sets D.  A sequence that is neither a list, a tuple
    // nor a buffer is read whole first, so that a false __len__ sizes nothing.
    pybind11::object first = rows.Row(0);
    TVector v0(first.ptr(), kDataSet, 0);
    std::vector<double> head = v0.ReadAll();
    const Py_ssize_t D = Py_ssize_t(head.size());
    CheckCounts(kDataSet, N, D);
    const double limit = Limit(N, D);
    for (Py_ssize_t k = 0; k < D; ++k)
        if (!(std::fabs(head[std::size_t(k)]) <= limit))
            RaiseValue(vqdata::BadValue(At(kDataSet, 0, k), head[std::size_t(k)], limit));
    // Room for every row is reserved when it can be had; pages are touched
    // only as rows arrive, so a data set refused at its second row (or one
    // whose __len__ claims too much) never costs N x D of memory.
    try {
        X.Values.reserve(std::size_t(N) * std::size_t(D));
    } catch (const std::bad_alloc&) {
    }
    X.Values.assign(head.begin(), head.end());
    X.D = int(D);
    poll.Add(std::size_t(D));
    try {
        for (Py_ssize_t i = 1; i < N; ++i) {
            pybind11::object row = rows.Row(i);
            TVector v(row.ptr(), kDataSet, i);
            if (v.Size() < D) RaiseValue(v.Short(v.Size(), D));
            const std::size_t at = X.Values.size();
            X.Values.resize(at + std::size_t(D));
            v.Read(D, X.Values.data() + at, &limit, D);
            poll.Add(std::size_t(D) + 1);
        }
    } catch (const std::bad_alloc&) {
        OutOfMemory(kDataSet, N, D);
    }
    X.N = int(N);
    return X;
}

// Whole rows, as the record fields and RandomInitPoint keep them: every
// component of every row, no length or value imposed.
TDataSet ReadRows(PyObject* src, const TNames& n) {
    TDataSet out;
    const pybind11::object table = AsTable(src, n.whole);
    if (table) src = table.ptr();
    TBuffer b;
    TItemFormat f;
    if (MatrixBuffer(src, n, b, f)) {
        const Py_buffer& v = b.view;
        out.assign(std::size_t(v.shape[0]), std::vector<double>(std::size_t(v.shape[1])));
        for (Py_ssize_t i = 0; i < v.shape[0]; ++i)
            CopyItems(static_cast<const char*>(v.buf) + i * v.strides[0], v.strides[1], v.shape[1], f,
                      out[std::size_t(i)].data(), nullptr);
        return out;
    }
    TRows rows(src, n);
    TSignalPoll poll;
    for (Py_ssize_t i = 0; i < rows.Count(); ++i) {
        pybind11::object row = rows.Row(i);
        out.push_back(TVector(row.ptr(), n, i).ReadAll());
        poll.Add(out.back().size() + 1);
    }
    return out;
}

int ReadCount(PyObject* x, bool convert) {
    pybind11::detail::make_caster<int> conv;
    if (conv.load(x, convert)) return pybind11::detail::cast_op<int>(conv);
    // An integer that is too large says so with its value; anything else is
    // the wrong type.
    if (!PyFloat_Check(x) && PyIndex_Check(x)) {
        auto index = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(x));
        if (index) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
            RaiseType(
                (overflow ? std::string("NCls is an int beyond 64 bits,") : "NCls = " + std::to_string(v) + " is") +
                " outside the range of a C int (" + std::to_string(INT_MIN) + " to " + std::to_string(INT_MAX) + ")");
        }
        PyErr_Clear();
    }
    RaiseType("NCls must be an int, not " + Describe(x));
}

TPieceScope::TPieceScope(Py_ssize_t first, Py_ssize_t total) { tPiece = TPiece{first, total}; }
TPieceScope::~TPieceScope() { tPiece = TPiece{}; }

}  // namespace vqpy
