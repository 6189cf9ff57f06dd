// The Python channel objects of stratafold.mirachannel, for other extension modules that take
// or hand out channels: nb::cast<fgpy::PyThreadChan&>(obj).chan is the core channel.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "platform/channels/process_chan.hpp"
#include "platform/channels/thread_chan.hpp"

namespace fgpy {

struct PyThreadChan {
  std::shared_ptr<fg::ThreadChan> chan;
  // The rate table as given: a RateTable (the core reads it), a Python mapping (read live at
  // every gate call, with the GIL held) or None.
  nanobind::object maxlen;
  bool python_table = false;  // maxlen is a Python mapping
};

struct PyProcessChan {
  std::shared_ptr<fg::ProcessChan> chan;
};

}  // namespace fgpy
