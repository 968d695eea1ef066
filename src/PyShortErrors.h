// Short refusals for calls and attribute assignments that match no binding.
//
// pybind11 refuses such a call with a message that lists every argument it
// was given: a whole data set, a whole record, hundreds of lines long.  The
// wrappers here keep each method's generated signature and docstring and
// each attribute's getter, but turn that refusal into a TypeError that
// names the argument and what it should have been, without showing data.
// Everything else (the system's own errors, the result) passes unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <deque>
#include <string>
#include <vector>

#include "PyDataSet.h"

namespace vqpy {

// How a parameter is converted.  Data sets, cluster counts and models go
// through the system's own conversions, which name the argument themselves;
// only plain numbers reach pybind11's refusal.
enum class TKind { Float, Int, Bool, Floats, Own };

struct TParam {
    const char* Name;
    TKind Kind;
};

inline bool Converts(TKind kind, pybind11::handle value) {
    using pybind11::detail::make_caster;
    switch (kind) {
    case TKind::Float: return make_caster<double>().load(value, true);
    case TKind::Int: return make_caster<int>().load(value, true);
    case TKind::Bool: return make_caster<bool>().load(value, true);
    case TKind::Floats: return make_caster<std::vector<double>>().load(value, true);
    default: return true;
    }
}

inline const char* Expected(TKind kind) {
    switch (kind) {
    case TKind::Float: return "a real number";
    case TKind::Int: return "an int within the C int range";
    case TKind::Bool: return "True or False";
    case TKind::Floats: return "a sequence of real numbers";
    default: return "of another type";
    }
}

// True for pybind11's refusal of arguments that match no binding.
inline bool IsMismatch(pybind11::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) return false;
    const std::string text = pybind11::str(e.value());
    return text.find("incompatible function arguments") != std::string::npos;
}

// A name given by the caller, shown at most 40 characters long.
inline std::string Cut(const std::string& s) { return s.size() > 40 ? s.substr(0, 40) + "..." : s; }

inline std::string Refusal(const std::string& call, const std::vector<TParam>& params, const pybind11::args& args,
                           const pybind11::kwargs& kwargs, pybind11::handle cls) {
    std::string names;
    for (size_t i = 0; i < params.size(); ++i) names += (i ? ", " : "") + std::string(params[i].Name);
    if (kwargs.size() > 0) {
        const std::string given = pybind11::str(kwargs.begin()->first);
        return call + " takes its arguments by position, (" + names + "), not by keyword (got " + Cut(given) + "=)";
    }
    if (args.size() == 0 || !pybind11::isinstance(args[0], cls))
        return call + " must be called on a " + pybind11::str(cls.attr("__name__")).cast<std::string>() +
               (args.size() ? ", not " + Describe(args[0].ptr()) : "");
    if (args.size() != params.size() + 1)
        return call + " takes " + std::to_string(params.size()) + " arguments (" + names + "), got " +
               std::to_string(args.size() - 1);
    for (size_t i = 0; i < params.size(); ++i)
        if (!Converts(params[i].Kind, args[i + 1]))
            return call + ": " + params[i].Name + " must be " + Expected(params[i].Kind) + ", not " +
                   Describe(args[i + 1].ptr());
    return call + ": arguments of the wrong type; expected (" + names + ")";
}

// Docstrings of the wrappers, kept for the module's life.
inline const char* KeepDoc(pybind11::handle of) {
    static std::deque<std::string> docs;
    docs.push_back(pybind11::str(of.attr("__doc__")));
    return docs.back().c_str();
}

// Replaces method `name` of cls by a wrapper with the same documentation
// (signature line included) that shortens pybind11's refusal.
template <class Class>
void ShortCallErrors(Class& cls, const char* name, std::vector<TParam> params) {
    pybind11::object original = cls.attr(name);
    const std::string call = pybind11::str(cls.attr("__name__")).cast<std::string>() + "." + name + "()";
    pybind11::handle type = cls;
    const char* doc = KeepDoc(original);
    pybind11::options options;
    options.disable_function_signatures();  // the docstring carries the original signature
    cls.attr(name) = pybind11::cpp_function(
        [original, params, call, type](const pybind11::args& args, const pybind11::kwargs& kwargs) {
            try {
                return original(*args, **kwargs);
            } catch (pybind11::error_already_set& e) {
                if (!IsMismatch(e)) throw;
                throw pybind11::type_error(Refusal(call, params, args, kwargs, type));
            }
        },
        pybind11::name(name), pybind11::is_method(cls), doc);
}

// The same for assignments to attribute `name`, whose value converts as kind.
template <class Class>
void ShortSetterErrors(Class& cls, const char* name, TKind kind) {
    pybind11::object prop = cls.attr("__dict__")[name];
    pybind11::object setter = prop.attr("fset");
    const std::string field = pybind11::str(cls.attr("__name__")).cast<std::string>() + "." + name;
    pybind11::options options;
    options.disable_function_signatures();
    pybind11::cpp_function set(
        [setter, field, kind](pybind11::handle self, pybind11::handle value) {
            try {
                setter(self, value);
            } catch (pybind11::error_already_set& e) {
                if (!IsMismatch(e)) throw;
                throw pybind11::type_error(field + " must be " + Expected(kind) + ", not " + Describe(value.ptr()));
            }
        },
        pybind11::is_method(cls), KeepDoc(setter));
    pybind11::object property = pybind11::module_::import("builtins").attr("property");
    cls.attr(name) = property(prop.attr("fget"), set, pybind11::none(), prop.attr("__doc__"));
}

}  // namespace vqpy
