// Conversion of Python arguments into native values, shared by the binding
// units: data sets straight into the packed TMatrix (or whole rows for
// RandomInitPoint and the record fields), and the cluster count and model
// arguments.  Every refusal is a short TypeError or ValueError that names
// the argument and the position, never pybind11's generic message, which
// prints every argument (a whole data set).  Runs with the interpreter lock
// held; the results own all their numbers.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "DataSet.h"
#include "Model.h"

namespace vqpy {

// What a data set, its rows and their numbers are called in messages.
struct TNames {
    const char* whole;      // the argument: "data set"
    const char* vector;     // one of its rows: "vector"
    const char* component;  // one number of a row: "component"
};
constexpr TNames kDataSet{"data set", "vector", "component"};
// Record fields (Mean, Var, lnVar) take the same conversion as whole rows.
constexpr TNames kRows{"value", "row", "item"};

// What was found in place of a number or a vector: the type, and the value
// when it is short to show.
std::string Describe(PyObject* x);

[[noreturn]] void RaiseType(const std::string& m);
[[noreturn]] void RaiseValue(const std::string& m);

// While one exists, a data set is read as a piece of a larger one (a chunk
// of a Dask array): messages name vectors by their index in the whole set,
// which starts `first` vectors before the piece, and the magnitude limit is
// that of the whole set's `total` vectors.  One per thread at a time.
struct TPieceScope {
    TPieceScope(Py_ssize_t first, Py_ssize_t total);
    ~TPieceScope();
    TPieceScope(const TPieceScope&) = delete;
    TPieceScope& operator=(const TPieceScope&) = delete;
};

// A data set packed into a TMatrix: the first vector's length is D, every
// vector must have at least D components and only the first D are read;
// every value must be finite and within vqdata::MagnitudeLimit(N, D).
TMatrix ReadMatrix(PyObject* src);

// Whole rows, as the record fields and RandomInitPoint keep them: every
// component of every row, no length or value imposed.
TDataSet ReadRows(PyObject* src, const TNames& n);

// The cluster count NCls: pybind11's int conversion (an int or an object
// with __index__, within the C int range, never a float) with a message of
// its own when it fails.
int ReadCount(PyObject* src, bool convert);

struct Count {
    int value = 0;
    operator int() const { return value; }
};

// A model argument: a copy of the record an RModelStage wraps.
struct Model {
    RModelStage value{};
};

// The whole rows of a data set (RandomInitPoint copies its centres whole).
struct Rows {
    TDataSet value;
};

}  // namespace vqpy

namespace pybind11 {
namespace detail {

// Data sets for the native operations, shown as list[list[float]].
template <>
struct type_caster<TMatrix> {
    PYBIND11_TYPE_CASTER(TMatrix, const_name("list[list[float]]"));
    bool load(handle src, bool) {
        value = vqpy::ReadMatrix(src.ptr());
        return true;
    }
};

// The fields Mean, Var and lnVar of the records: whole rows, with the
// messages of the data sets.  Reading a field gives lists (list_caster).
template <>
struct type_caster<TDataSet> : list_caster<TDataSet, std::vector<double>> {
    bool load(handle src, bool) {
        value = vqpy::ReadRows(src.ptr(), vqpy::kRows);
        return true;
    }
};

template <>
struct type_caster<vqpy::Rows> {
    PYBIND11_TYPE_CASTER(vqpy::Rows, const_name("list[list[float]]"));
    bool load(handle src, bool) {
        value.value = vqpy::ReadRows(src.ptr(), vqpy::kDataSet);
        return true;
    }
};

template <>
struct type_caster<vqpy::Count> {
    PYBIND11_TYPE_CASTER(vqpy::Count, const_name("int"));
    bool load(handle src, bool convert) {
        value.value = vqpy::ReadCount(src.ptr(), convert);
        return true;
    }
};

template <>
struct type_caster<vqpy::Model> {
    PYBIND11_TYPE_CASTER(vqpy::Model, make_caster<RModelStage>::name);
    bool load(handle src, bool convert) {
        // pybind11 loads None as a null record, which the call would then
        // refuse with its generic message.
        make_caster<RModelStage> conv;
        if (src.is_none() || !conv.load(src, convert))
            vqpy::RaiseType("the model must be a vqgauss.RModelStage, not " + vqpy::Describe(src.ptr()));
        value.value = cast_op<RModelStage&>(conv);
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11
