// The extension module a strategy imports. Its body is the module frame: a Python text
// compiled into this library and run in the module's namespace at import, with the native
// pieces handed to it through the private module `_native`.
#include <dlfcn.h>
#include <nanobind/nanobind.h>

#include <nanobind/stl/string.h>
#include "common/convert.hpp"
#include "common/waiting_threads.hpp"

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
  fgpy::quiet_exit_with_waiting_threads(&fgpy::release_pending);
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
  PyDict_SetItemString(ns.ptr(), "__version__", nb::str(FG_VERSION).ptr());
  // The texts run from memory; their files are installed beside this library (futgate-sources)
  // under the names given here, so that a traceback shows their lines.
  std::string here = own_path();
  here = here.substr(0, here.rfind('/') + 1);
  PyDict_SetItemString(ns.ptr(), "_sources_dir", nb::str((here + "futgate-sources").c_str()).ptr());
  const std::string frame_file = here + "futgate-sources/frame.py";
  nb::object code = nb::steal(Py_CompileString(fg_frame_source, frame_file.c_str(), Py_file_input));
  if (!code.is_valid()) throw nb::python_error();
  nb::object r = nb::steal(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
  if (!r.is_valid()) throw nb::python_error();
}
