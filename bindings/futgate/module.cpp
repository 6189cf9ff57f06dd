// The extension module a strategy imports. Its body is the module frame: a Python text
// compiled into this library and run in the module's namespace at import, with the native
// pieces handed to it through the private module `_native`.
#include <dlfcn.h>
#include <nanobind/nanobind.h>

#include <nanobind/stl/string.h>

#include <string>

namespace nb = nanobind;

extern const char* const fg_frame_source;
struct FgSource {
  const char* name;
  const char* text;
};
extern const FgSource fg_class_sources[];

void fg_bind_native(nb::object& native);  // native.cpp

static std::string own_path() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_path), &info) && info.dli_fname) return info.dli_fname;
  return {};
}

NB_MODULE(futgate, m) {
  nb::object native = nb::module_::import_("types").attr("ModuleType")("futgate._native");
  fg_bind_native(native);
  native.attr("class_source") = nb::cpp_function([](const std::string& name) -> nb::str {
    for (const FgSource* s = fg_class_sources; s->name; ++s)
      if (name == s->name) return nb::str(s->text);
    throw nb::key_error(name.c_str());
  });
  nb::handle ns = PyModule_GetDict(m.ptr());
  PyDict_SetItemString(ns.ptr(), "__file__", nb::str(own_path().c_str()).ptr());
  PyDict_SetItemString(ns.ptr(), "_native", native.ptr());
  PyObject* r = PyRun_String(fg_frame_source, Py_file_input, ns.ptr(), ns.ptr());
  if (!r) throw nb::python_error();
  Py_DECREF(r);
}
