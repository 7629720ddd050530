// What a prepared run must hold for its fit to mean anything, checked once
// its data are on the fitting grid, normalised and weighted: enough usable
// points for the parameters the fit adjusts, a chi2 that single precision
// can hold for the data and for every component, and components whose flux
// is nowhere negative (a population emits light; it does not absorb the
// light of the others). A run that fails is a stop that says which points,
// which component and which input file are at fault.
#ifndef KORVANDEL_INPUT_FIT_READY_HPP
#define KORVANDEL_INPUT_FIT_READY_HPP

#include "core/records.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::input {

// The number of parameters the fit adjusts: the light fractions (the
// power-law component included), AV, YAV when a component carries it, and
// v0 and vd unless "FXK" mode holds them. fn, the sum of the fractions, is
// not one more.
int free_parameters(const core::State& st, const core::GridHeader& h);

// Stops, after its message lines, when the prepared run in `st` cannot give
// a fit (see above). Reads the arrays that prepare_run leaves: the grid, the
// normalised flux and errors, the mask values, the weights and the
// normalised base.
void refuse_unfittable_run(const core::State& st, const core::GridHeader& h, core::Writer& msg);

}  // namespace korvandel::input

#endif
