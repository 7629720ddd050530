#include "input/obs_spectrum.hpp"

#include <string>

#include "core/stop.hpp"
#include "spectral/stats.hpp"

namespace korvandel::input {

using core::A;
using core::F;
using core::I;
using core::Lit;
using core::X;

int count_columns(std::string_view record) {
  const std::string c = core::fixed(record, core::kNameLen);
  int n = 0;
  for (std::size_t j = 0; j + 1 < c.size(); ++j) {
    if (c[j] == ' ' && c[j + 1] != ' ') ++n;
  }
  if (c[0] == ' ') --n;
  return n + 1;
}

namespace {

void column_warning(core::Writer& msg, std::string_view what, std::string_view counted,
                    const std::string& arq_obs, int n_columns) {
  const std::string marks(67, '?');
  msg.text(marks);
  msg.write({Lit(what), A()}, {arq_obs});
  msg.write({Lit(counted), I(3), Lit(" columns!!")}, {n_columns});
  msg.text("     Hope you know what you are doing...");
  msg.text(marks);
}

}  // namespace

void read_observed_spectrum(core::State& st, core::GridHeader& h, core::Writer& msg) {
  const core::RunRecord& rec = st.run.rec;
  const core::Config& cfg = st.run.cfg;
  core::Work& w = st.work;
  const std::string name = core::join_dir(h.obs_dir, rec.arq_obs);
  const bool has_err = h.IsErrSpecAvailable == 1;
  const bool has_flag = has_err && h.IsFlagSpecAvailable == 1;

  // Column count of the second record, checked against the grid file.
  {
    core::InFile file(name, msg);
    file.reader().skip();
    const int n_columns = count_columns(file.reader().field(core::kNameLen));
    if (has_flag && n_columns != 4) {
      column_warning(msg, "ATT: You said there are error & flag columns in ",
                     "     but I counted only ", rec.arq_obs, n_columns);
    } else if (has_err && !has_flag && n_columns <= 2) {
      column_warning(msg, "ATT: You said there is an error column in ", "     but I counted ",
                     rec.arq_obs, n_columns);
    }
  }

  // Data records to the end of the file, each one request for the expected
  // number of values on one record; a request cut by the end of the file is
  // not counted. A record that holds fewer values than the columns the grid
  // file declares is an error naming it (after the column warning, when the
  // count of the second record showed it already): read across records, every
  // later point would take its values from the wrong columns.
  {
    core::InFile file(name, msg);
    core::Reader& in = file.reader();
    if (cfg.IsObsHeaderLine != 0) in.skip();
    int n = 0;
    for (;;) {
      float l = 0, f = 0, e = 0, g = 0;
      bool got;
      if (has_flag) {
        got = in.read({&l, &f, &e, &g}, core::AtEnd::Expected, core::Spread::OneRecord);
      } else if (has_err) {
        got = in.read({&l, &f, &e}, core::AtEnd::Expected, core::Spread::OneRecord);
      } else {
        got = in.read({&l, &f}, core::AtEnd::Expected, core::Spread::OneRecord);
      }
      if (!got) break;
      if (n == core::Nl_max) {
        msg.free(" [MAIN] BUG reading input spectrum! N > Nl_max!! ", core::Nl_max);
        throw core::Stop("observed spectrum longer than Nl_max");
      }
      ++n;
      w.ol_obs(n) = l;
      w.of_obs(n) = f;
      if (has_err) w.oerr_obs(n) = e;
      w.oflag_obs(n) = has_flag ? g : 0.0f;
    }
    st.run.NOl_obs = n;
  }
  const int N = st.run.NOl_obs;
  const int last = N >= 1 ? N : 1;  // an empty file reports the (zero) first point

  // Report.
  if (cfg.i_verbose > 0) {
    msg.write({Lit("**> Read data file: "), A(30)}, {rec.arq_obs});
    msg.write({Lit("    from dir = "), A()}, {core::dir_part(h.obs_dir)});
    msg.write({X(4), Lit("Data goes from: "), X(2), F(6, 1), Lit("  --> "), X(2), F(6, 1),
               Lit(" Angs with N = "), I(5), Lit(" pixels")},
              {w.ol_obs(1), w.ol_obs(last), N});
    if (has_err) {
      msg.write({X(4), Lit("KORVANDEL has read an ERROR (column 3) from "), A()}, {rec.arq_obs});
    }
    if (h.IsFlagSpecAvailable == 1) {
      msg.write({X(4), Lit("KORVANDEL has read an FLAG  (column 4) from "), A()}, {rec.arq_obs});
    }
  }

  // Wavelengths must increase strictly.
  for (int i = 1; i <= N - 1; ++i) {
    if (!(w.ol_obs(i) < w.ol_obs(i + 1))) {
      msg.free(" [MAIN] PROBLEM w/spectrum: ", "lambda should be given in increasing order! : ", i,
               w.ol_obs(i), w.ol_obs(i + 1));
      throw core::Stop("observed wavelengths do not increase");
    }
  }

  // Without an error column: a constant error, the flux scatter of the
  // positive-flux points in the S/N window.
  if (!has_err) {
    core::Array1<float>& sign = w.f_aux1;
    for (int i = 1; i <= N; ++i) sign(i) = w.of_obs(i) > 0 ? 100.0f : -100.0f;
    float ave = 0, sig = 0;
    spectral::stats4sn(N, w.ol_obs.data(), w.of_obs.data(), sign.data(), h.llow_SN, h.lupp_SN,
                       ave, sig, st.scratch.stats);
    if (sig <= 0) {
      // No scatter inside the window: the whole spectrum, for this run and
      // the following ones.
      h.llow_SN = w.ol_obs(1);
      h.lupp_SN = w.ol_obs(last);
      spectral::stats4sn(N, w.ol_obs.data(), w.of_obs.data(), sign.data(), h.llow_SN, h.lupp_SN,
                         ave, sig, st.scratch.stats);
    }
    for (int i = 1; i <= N; ++i) w.oerr_obs(i) = sig;
    if (cfg.i_verbose > 0) {
      const float sn = ave / sig;  // no scatter at all writes asterisks
      msg.write({Lit("**> ATT: Defined error & flag spectra the old way!"), Lit(" S/N ="), F(9, 3)},
                {sn});
    }
  }
}

}  // namespace korvandel::input
