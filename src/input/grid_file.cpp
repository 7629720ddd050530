/*
 * Takes the header and then single run records from one Reader, so the header must be read first
 * and the records in file order. Values are matched by position, which makes the order of the
 * reads the file's format. The header is stored in h before its checks run, and a failed check
 * leaves through bad_header, which throws core::Stop with the record at fault.
 */
#include "input/grid_file.hpp"

#include "core/stop.hpp"

namespace korvandel::input {

using core::A;
using core::AtEnd;
using core::Field;
using core::I;
using core::name_ref;
using core::Layout;
using core::Lit;
using core::text;
using core::Value;
using core::Writer;

namespace {

// The two lines of a header check that failed on record `record` of `grid`.
[[noreturn]] void bad_header(Writer& msg, const core::Reader& grid, int record,
                             const Layout& second, std::initializer_list<Value> values) {
  msg.write({Lit(" Problem with your grid file! ")});
  msg.write(second, values);
  throw core::Stop("bad grid file header").at(grid.name(), record);
}

}  // namespace

void read_grid_header(core::Reader& grid, core::GridHeader& h, Writer& msg) {
  grid.get(h.N_runs);
  // Directories are taken whole, whatever their length.
  h.base_dir = grid.name_record();
  h.obs_dir = grid.name_record();
  h.mask_dir = grid.name_record();
  h.out_dir = grid.name_record();
  grid.get(h.idum_orig);
  grid.get(h.llow_SN);
  grid.get(h.lupp_SN);
  grid.get(h.l_ini);
  grid.get(h.l_fin);
  grid.get(h.dl);
  grid.get(h.fscale_chi2);
  grid.read({text(h.run_mode, 3)});
  // The record number is kept right after the read, because the reads below move the reader on and
  // a failed check must name this record.
  const int mode_record = grid.record();
  grid.get(h.IsErrSpecAvailable);
  const int err_record = grid.record();
  grid.get(h.IsFlagSpecAvailable);
  const int flag_record = grid.record();

  const Field what = Lit(" What are you doing? ");
  if (h.run_mode != "PDF" && h.run_mode != "FIT" && h.run_mode != "FXK") {
    bad_header(msg, grid, mode_record, {what, A(), Lit(" should be = FIT or FXK ...")},
               {h.run_mode});
  }
  if (h.IsErrSpecAvailable != 0 && h.IsErrSpecAvailable != 1) {
    bad_header(msg, grid, err_record, {what, Lit(" IsErrSpecAvailable = "), I(3)},
               {h.IsErrSpecAvailable});
  }
  if (h.IsFlagSpecAvailable != 0 && h.IsFlagSpecAvailable != 1) {
    bad_header(msg, grid, flag_record, {what, Lit(" IsFlagSpecAvailable = "), I(3)},
               {h.IsFlagSpecAvailable});
  }
  // Both switches are 0 or 1 by now, so this refuses one pair only: error 0 with flag 1. The flag
  // is the fourth column of a spectrum and is read only together with the error in the third.
  if (h.IsErrSpecAvailable == 0 && h.IsFlagSpecAvailable == 1) {
    bad_header(msg, grid, flag_record,
               {what, Lit(" IsFlagSpecAvailable = "), I(3), Lit(" but IsErrSpecAvailable = "), I(3)},
               {h.IsFlagSpecAvailable, h.IsErrSpecAvailable});
  }
}

void read_run_record(core::Reader& grid, core::RunRecord& r, Writer& msg) {
  // AtEnd::Expected turns the end of the file into a false result, so the shortfall gets its own
  // message here.
  const bool complete =
      grid.read({name_ref(r.arq_obs), name_ref(r.arq_config), name_ref(r.arq_base),
                 name_ref(r.arq_masks), text(r.red_law_option, 3), &r.v0_ini, &r.vd_ini,
                 name_ref(r.arq_out)},
                AtEnd::Expected);
  if (!complete) {
    msg.free(" [fitspectrum] ERROR! Unexpected end of file ", grid.name(), " after record",
             grid.record(), ": the grid file holds fewer run records than N_runs");
    throw core::Stop("grid file ends before a run record").at(grid.name(), grid.record());
  }
}

}  // namespace korvandel::input
