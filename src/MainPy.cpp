// Python module vqgauss: the data-set conversion and the registrations; the
// algorithms live in the quantiser and mixture units.  pybind11 checks the
// interpreter version, converts the arguments (copying data sets and models)
// and maps std::invalid_argument from the native checks to ValueError.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "GaussianMixture.h"
#include "LindeBuzoGray.h"
#include "MainPyDoc.h"
#include "Parallel.h"
#include "PyDataSet.h"
#include "PyRun.h"
#include "PyShortErrors.h"

namespace py = pybind11;

namespace {

// The printed form of the records.  Numbers use Python's own float repr (the
// shortest text that reads back to the same double), so a printed record
// shows its values exactly; long lists are cut to their ends, as NumPy does,
// so that a model of many components stays readable.
const size_t kFullList = 6, kEdge = 3;

// What keeps the components that EM_Alg loses, added to its refusal
// (within the room vqcheck::kHintRoom leaves for it).
const char kKeepCollapsed[] = "; vqgauss_tools.GaussianMixture(..., reg_covar=1e-6) keeps them";
static_assert(sizeof kKeepCollapsed - 1 <= vqcheck::kHintRoom, "the hint fits the room left for it");

void PutValue(std::string& out, double x) {
    char* s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw py::error_already_set();
    out += s;
    PyMem_Free(s);
}
void PutValue(std::string& out, int x) { out += std::to_string(x); }
void PutValue(std::string& out, bool x) { out += x ? "True" : "False"; }

template <class T>
void PutValue(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
        if (v.size() > kFullList && i == kEdge) {
            out += ", ...";
            i = v.size() - kEdge;
        }
        if (i > 0) out += ", ";
        PutValue(out, v[i]);
    }
    out += ']';
}

// Name(field=value, ...), wrapped before a field that would run past 79
// columns; continuation lines are indented by four.
class TReprBuilder {
public:
    template <class T>
    TReprBuilder& Field(const char* name, const T& value) {
        std::string f = name;
        f += '=';
        PutValue(f, value);
        fields.push_back(std::move(f));
        return *this;
    }
    std::string Text(const char* type) const {
        const size_t width = 79;
        std::string text = std::string(type) + '(';
        size_t lineStart = 0;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) {
                // ", " before the field and the ',' or ')' after it
                if (text.size() - lineStart + 2 + fields[i].size() + 1 > width) {
                    text += ",\n    ";
                    lineStart = text.size() - 4;
                } else {
                    text += ", ";
                }
            }
            text += fields[i];
        }
        return text + ')';
    }

private:
    std::vector<std::string> fields;
};

// Each field of a record, by name, in declaration order: the one list that
// the printed form and the pickled state are made from.
template <class F>
void VisitFields(const RArg& a, F&& f) {
    f("indexCmp", a.indexCmp);
    f("indexCls", a.indexCls);
    f("maxVar", a.maxVar);
    f("Mean", a.Mean);
    f("Var", a.Var);
}
template <class F>
void VisitFields(const RModelStage& r, F&& f) {
    f("Flag", r.Flag);
    f("Cls", r.Cls);
    f("indexCmp", r.indexCmp);
    f("indexCls", r.indexCls);
    f("maxVar", r.maxVar);
    f("lnGaussPrb", r.lnGaussPrb);
    f("Mean", r.Mean);
    f("Var", r.Var);
    f("lnVar", r.lnVar);
}

// Printing, copying and pickling of a record class.  Records are plain
// values that own all their numbers, so a copy is always deep.  pickle
// remakes a record with its constructor and then sets each field by name
// through the attributes (pickle's own road when a class has no
// __setstate__), so every field round-trips exactly at every protocol and a
// malformed state meets the attributes' checks.  pybind11's own pickling
// (py::pickle) makes the record with __new__ and leaves building it to
// __setstate__: a pickle that never calls it would hand back a record that
// was never constructed.  Copies and unpickled records are of the record
// class itself.
//
// pybind11 binds each method as an `instancemethod`, which cannot be hashed,
// and pprint looks a type's __repr__ up in a dict: so would scikit-learn's
// repr of an estimator that holds a record, and IPython's display.  __repr__
// is therefore a plain Python function (hashable, and bound like any method)
// that calls the C++ one.
py::object PythonMethod(const py::cpp_function& body, const std::string& qualname, const char* doc) {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    py::exec(R"(
def make(body, qualname, doc):
    def method(self):
        return body(self)
    method.__module__ = "vqgauss"
    method.__name__ = qualname.rpartition(".")[2]
    method.__qualname__ = qualname
    method.__doc__ = doc
    return method
)",
             ns);
    return ns["make"](body, qualname, doc);
}

template <class Record>
void AddValueSemantics(py::class_<Record>& cls, const char* name) {
    const py::cpp_function repr([name](const Record& self) {
        TReprBuilder text;
        VisitFields(self, [&](const char* field, const auto& value) { text.Field(field, value); });
        return text.Text(name);
    });
    // The signature line first, as pybind11 writes it for every other method.
    const std::string doc = std::string("__repr__(self: vqgauss.") + name + ") -> str\n\n" + vqdoc::Repr + "\n";
    cls.attr("__repr__") = PythonMethod(repr, std::string(name) + ".__repr__", doc.c_str());
    cls.def(
           "__copy__", [](const Record& self) { return self; }, vqdoc::Copy)
        .def(
            "__deepcopy__", [](const Record& self, const py::dict&) { return self; }, vqdoc::DeepCopy)
        .def(
            "__reduce__",
            [](const Record& self) {
                py::dict state;
                VisitFields(self, [&](const char* field, const auto& value) { state[field] = py::cast(value); });
                return py::make_tuple(py::type::of<Record>(), py::tuple(), py::make_tuple(py::none(), state));
            },
            vqdoc::Reduce);
}

// The algorithm classes are not copied or pickled.  The refusal is spelled
// out because pickle protocols 0 and 1 would otherwise call pybind11's base
// class with the instance, which aborts the process.
template <class Algorithm>
auto RefusePickling(const char* name) {
    return [name](const Algorithm&) -> py::object {
        throw py::type_error(std::string("cannot pickle '") + name + "' object");
    };
}

// Every instance of the four classes is built when it is made.  pybind11
// leaves a new instance unbuilt until its __init__ runs, so that
// RModelStage.__new__(RModelStage), a pickle that makes the object with
// __new__, or a subclass that skips __init__ would hand out an object whose
// fields are uninitialised memory.  Here the type's own allocation slot runs
// the constructor as well (a second __init__ is then ignored, as pybind11
// ignores any repeated __init__), and __new__ called from Python goes through
// that slot.  With the slot of its own, the bases' __new__
// (pybind11_object.__new__(RModelStage), object.__new__) refuse the class as
// unsafe rather than allocate an unbuilt instance.
template <class T>
struct TBuiltOnNew {
    static inline newfunc baseNew = nullptr;
    static inline PyObject* construct = nullptr;  // the class's pybind11 __init__

    static PyObject* New(PyTypeObject* type, PyObject*, PyObject*) {
        PyObject* none = PyTuple_New(0);
        if (!none) return nullptr;
        PyObject* self = baseNew(type, none, nullptr);
        Py_DECREF(none);
        if (!self) return nullptr;
        PyObject* r = PyObject_CallOneArg(construct, self);
        if (!r) {
            Py_DECREF(self);
            return nullptr;
        }
        Py_DECREF(r);
        return self;
    }
};

template <class T, class... Options>
void BuildOnNew(py::class_<T, Options...>& cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    TBuiltOnNew<T>::baseNew = type->tp_new;
    TBuiltOnNew<T>::construct = py::object(cls.attr("__init__")).release().ptr();  // kept for the module's life
    const std::string name = type->tp_name;
    cls.attr("__new__") = py::cpp_function(
        [type, name](const py::object& cls, const py::args&, const py::kwargs&) {
            if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), type))
                throw py::type_error(name + ".__new__(X): X must be " + name + " or a subclass of it, not " +
                                     py::repr(cls).cast<std::string>().substr(0, 80));
            PyObject* self = TBuiltOnNew<T>::New(reinterpret_cast<PyTypeObject*>(cls.ptr()), nullptr, nullptr);
            if (!self) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(self);
        },
        py::name("__new__"), py::arg("cls"),
        "Makes a new instance and builds it; __init__ then takes the arguments.");
    // Setting __new__ pointed the slot at the generic lookup; point it here.
    type->tp_new = &TBuiltOnNew<T>::New;
    PyType_Modified(type);
}

}  // namespace

PYBIND11_MODULE(vqgauss, m) {
    // The distribution's version (pyproject.toml, passed in by the build);
    // a dunder beside the four classes, which stay the module's only names.
    m.attr("__version__") = VQGAUSS_VERSION;
    py::class_<RArg> rarg(m, "RArg");
    rarg.def(py::init<>(), vqdoc::RArgInit)
        .def_readwrite("indexCmp", &RArg::indexCmp, vqdoc::RArgIndexCmp)
        .def_readwrite("indexCls", &RArg::indexCls, vqdoc::RArgIndexCls)
        .def_readwrite("maxVar", &RArg::maxVar, vqdoc::RArgMaxVar)
        .def_readwrite("Mean", &RArg::Mean, vqdoc::RArgMean)
        .def_readwrite("Var", &RArg::Var, vqdoc::RArgVar);
    AddValueSemantics(rarg, "RArg");
    BuildOnNew(rarg);
    using vqpy::TKind;
    for (const char* f : {"indexCmp", "indexCls"}) vqpy::ShortSetterErrors(rarg, f, TKind::Int);
    vqpy::ShortSetterErrors(rarg, "maxVar", TKind::Float);
    for (const char* f : {"Mean", "Var"}) vqpy::ShortSetterErrors(rarg, f, TKind::Floats);

    py::class_<RModelStage> model(m, "RModelStage");
    model.def(py::init<>(), vqdoc::ModelInit)
        .def_readwrite("Flag", &RModelStage::Flag, vqdoc::ModelFlag)
        .def_readwrite("Cls", &RModelStage::Cls, vqdoc::ModelCls)
        .def_readwrite("indexCmp", &RModelStage::indexCmp, vqdoc::ModelIndexCmp)
        .def_readwrite("indexCls", &RModelStage::indexCls, vqdoc::ModelIndexCls)
        .def_readwrite("maxVar", &RModelStage::maxVar, vqdoc::ModelMaxVar)
        .def_readwrite("lnGaussPrb", &RModelStage::lnGaussPrb, vqdoc::ModelLnGaussPrb)
        .def_readwrite("Mean", &RModelStage::Mean, vqdoc::ModelMean)
        .def_readwrite("Var", &RModelStage::Var, vqdoc::ModelVar)
        .def_readwrite("lnVar", &RModelStage::lnVar, vqdoc::ModelLnVar);
    AddValueSemantics(model, "RModelStage");
    BuildOnNew(model);
    vqpy::ShortSetterErrors(model, "Flag", TKind::Bool);
    for (const char* f : {"Cls", "indexCmp", "indexCls"}) vqpy::ShortSetterErrors(model, f, TKind::Int);
    vqpy::ShortSetterErrors(model, "maxVar", TKind::Float);
    vqpy::ShortSetterErrors(model, "lnGaussPrb", TKind::Floats);

    // The native work runs without the interpreter lock (vqpy::Run) except
    // RandomInitPoint, whose draws from the C library's generator keep the
    // process's sequence only while the lock orders them.
    py::class_<TLindeBuzoGray> lbg(m, "TLindeBuzoGray");
    lbg.def(py::init<>(), vqdoc::LbgInit)
        // From Python each point is one number, so no size beyond 1 can be read.
        .def(
            "EvklDistance",
            [](TLindeBuzoGray& self, double Point1, double Point2, int size) {
                if (size > 1)
                    throw std::invalid_argument(
                        "EvklDistance: size must be at most 1 from Python, each point being a single number; got " +
                        std::to_string(size));
                const double d = self.EvklDistance(&Point1, &Point2, size);
                // A NaN or infinite point, or a difference beyond the double
                // range, has no distance to give.
                if (!std::isfinite(d))
                    throw std::invalid_argument("EvklDistance: the distance of these points is not finite (" +
                                                py::repr(py::float_(d)).cast<std::string>() + ")");
                return d;
            },
            vqdoc::EvklDistance)
        .def(
            "RandomInitPoint",
            [](TLindeBuzoGray& self, const vqpy::Rows& SeqCoff, vqpy::Count NCls) {
                return self.RandomInitPoint(SeqCoff.value, NCls);
            },
            vqdoc::RandomInitPoint)
        .def(
            "LindeBuzoGray_N",
            [](TLindeBuzoGray& self, const TMatrix& SeqCoff, vqpy::Count NCls) {
                vqpy::FlushPythonStdout();
                return vqpy::Run([&] { return self.LindeBuzoGray_N(SeqCoff, NCls); });
            },
            vqdoc::LindeBuzoGray_N)
        .def(
            "K_MeanGeneral",
            [](TLindeBuzoGray& self, const TMatrix& SeqCoff, vqpy::Model InitMdl) {
                return vqpy::Run([&] { return self.K_MeanGeneral(SeqCoff, std::move(InitMdl.value)); });
            },
            vqdoc::K_MeanGeneral)
        .def("__reduce__", RefusePickling<TLindeBuzoGray>("TLindeBuzoGray"), vqdoc::RefuseReduce);
    BuildOnNew(lbg);
    vqpy::ShortCallErrors(lbg, "EvklDistance",
                          {{"Point1", TKind::Float}, {"Point2", TKind::Float}, {"size", TKind::Int}});
    vqpy::ShortCallErrors(lbg, "RandomInitPoint", {{"SeqCoff", TKind::Own}, {"NCls", TKind::Own}});
    vqpy::ShortCallErrors(lbg, "LindeBuzoGray_N", {{"SeqCoff", TKind::Own}, {"NCls", TKind::Own}});
    vqpy::ShortCallErrors(lbg, "K_MeanGeneral", {{"SeqCoff", TKind::Own}, {"InitMdl", TKind::Own}});

    py::class_<TGaussianMixture> gm(m, "TGaussianMixture");
    gm.def(py::init<>(), vqdoc::GmInit)
        .def(
            "EM_Alg",
            [](TGaussianMixture& self, const TMatrix& SetVectors, vqpy::Count NCls) {
                vqpy::FlushPythonStdout();
                try {
                    return vqpy::Run([&] { return self.EM_Alg(SetVectors, NCls); });
                } catch (const vqcheck::TEveryComponentLost& e) {
                    // EM_Alg has no variance floor; the companion's does.
                    // The core leaves room for the hint in all but the
                    // longest messages, which go out without it.
                    std::string what = e.what();
                    if (what.size() + sizeof kKeepCollapsed - 1 < 300) what += kKeepCollapsed;
                    throw std::invalid_argument(what);
                }
            },
            vqdoc::EM_Alg)
        .def(
            "Likelihood",
            [](TGaussianMixture& self, const TMatrix& SeqCoff, vqpy::Model rms) {
                return vqpy::Run([&] { return self.Likelihood(SeqCoff, rms.value); });
            },
            vqdoc::Likelihood)
        .def("__reduce__", RefusePickling<TGaussianMixture>("TGaussianMixture"), vqdoc::RefuseReduce);
    BuildOnNew(gm);
    vqpy::ShortCallErrors(gm, "EM_Alg", {{"SetVectors", TKind::Own}, {"NCls", TKind::Own}});
    vqpy::ShortCallErrors(gm, "Likelihood", {{"SeqCoff", TKind::Own}, {"rms", TKind::Own}});

    vqpy::InstallInterruptHook();
}
