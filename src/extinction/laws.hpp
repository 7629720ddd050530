// The built-in extinction laws, each giving A(l)/A(V) at a wavelength l in
// Angstrom, in single precision:
//   "CCM"        Cardelli, Clayton & Mathis 1989, ApJ 345, 245 (eqs. 2-5);
//   "CAL"        Calzetti et al. 2000, ApJ 533, 682 (eq. 4), no extrapolation;
//   "HZ1".."HZ5" (`hyperz_redlaw`) a tabulated Galactic curve (Allen 1976),
//                the same table joined below 3650 / 3330 Angstrom to
//                ultraviolet curves of the Fitzpatrick & Massa (1990) form,
//                the SMC curve of Prevot et al. 1984 with R_V = 2.72, and the
//                Calzetti law with straight-line extensions;
//   "GD1".."GD3" the average SMC bar, LMC2 and LMC curves of table 4 of
//                Gordon et al. 2003, ApJ 594, 279.
// Where a law is written in inverse microns, x = 10000/l.
#ifndef KORVANDEL_EXTINCTION_LAWS_HPP
#define KORVANDEL_EXTINCTION_LAWS_HPP

#include <string_view>

#include "core/text_records.hpp"

namespace korvandel::extinction {

// A(l)/A(V) of Cardelli, Clayton & Mathis; 0 outside 0.3 <= x <= 10.
float cardelli_redlaw(float l, float R_V);

// A(l)/A(V) of Calzetti; 0 outside 1200 <= l <= 22000 Angstrom.
float calzetti_redlaw(float l);

// A(l)/A(V) of law `law` (1..5): -2.5 log10 of a unit flux reddened with
// AV = 1 by hyperz_red_spec.
float hyperz_redlaw(float l, int law, core::Writer& msg);

// Applies law `law` (1..5) with V-band extinction AV to the n fluxes F at
// wavelengths l: mode 1 reddens, F_out = F 10^(-0.4 A); mode 2 de-reddens,
// F_out = F 10^(+0.4 A); any other mode writes nothing. A negative A is set
// to 0. Any other law writes " No reddening law is given....." and leaves
// F_out untouched.
void hyperz_red_spec(const float* l, const float* F, float AV, float* F_out, int mode, int n,
                     int law, core::Writer& msg);

// Ultraviolet extinction curve of Fitzpatrick & Massa (1990, eq. 2):
// E(l-V)/E(B-V) = c1 + c2 x + c3 D(x; x0, gamma) + c4 F(x), x in 1/micron.
float red(float l, float x0, float gamma, float c1, float c2, float c3, float c4);

// A(l)/A(V) from table 4 of Gordon et al. ("GD1" SMC bar, "GD2" LMC2,
// "GD3" LMC average), linear in 1/l; 0 outside the table. Any other name
// writes "OOPS! Bad red_law_option = " and the name, and stops.
float gordontab4_redlaw(float l, std::string_view name, core::Writer& msg);

}  // namespace korvandel::extinction

#endif
