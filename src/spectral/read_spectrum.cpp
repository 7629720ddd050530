#include "spectral/read_spectrum.hpp"

#include <sstream>

namespace korvandel::spectral {

void ReadSpecWithHeader(std::string_view arq, int Nl_max, int& N, float* l, float* f,
                        core::Writer& msg, int* records) {
  // First pass: the header is the run of leading records whose first
  // character is '#'. The end of the file is not expected here.
  int n_header = 0;
  {
    core::InFile file(arq, msg);
    while (n_header < Nl_max && file.reader().first_char() == '#') ++n_header;
  }

  // Second pass: skip the header, then read (wavelength, flux) pairs to the
  // end of the file. A pair cut by the end of the file is not counted.
  core::InFile file(arq, msg);
  core::Reader& in = file.reader();
  for (int k = 0; k < n_header; ++k) in.skip();
  N = 0;
  while (N < Nl_max) {
    if (!in.read({&l[N], &f[N]}, core::AtEnd::Expected)) return;
    if (records != nullptr) records[N] = in.record();
    ++N;
  }
  float l_more = 0, f_more = 0;
  if (in.read({&l_more, &f_more}, core::AtEnd::Expected)) {
    msg.free(" [ReadSpecWithHeader] BUG! N > Nl_max!! ", Nl_max);
    // The run goes on with the first Nl_max points: the component ends
    // earlier than its file, and the fit uses no grid point beyond it.
    std::ostringstream s;
    s << "[ReadSpecWithHeader] ATT: " << core::rtrim(arq) << " holds more than " << Nl_max
      << " points: the component ends at lambda = " << l[Nl_max - 1]
      << ", the points after it are not read";
    msg.diagnostics().text(s.str());
  }
}

}  // namespace korvandel::spectral
