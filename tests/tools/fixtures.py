"""Small results and chain-sample files, laid out field by field as the
program writes them (fixed-column fields: I integer, F fixed, E exponent,
A text; a value too wide for its field is all asterisks)."""

import math


def I(v, w):
    s = "%d" % v
    return "*" * w if len(s) > w else s.rjust(w)


def F(v, w, d):
    if not math.isfinite(v):
        return "*" * w
    s = "%.*f" % (d, v)
    return "*" * w if len(s) > w else s.rjust(w)


def E(v, w, d):
    if not math.isfinite(v):
        return "*" * w
    s = "%.*E" % (d, v)
    return "*" * w if len(s) > w else s.rjust(w)


def A(s, w):
    return s[:w].ljust(w) if len(s) >= w else s.rjust(w)


def name100(s):
    return s.ljust(100)


def group(values, fmt, first, per_line=20, trailing=""):
    """A repeated group of at most per_line values per line, continuation
    lines holding the group alone; trailing blanks are not written."""
    lines = []
    for k in range(0, max(len(values), 1), per_line):
        chunk = values[k:k + per_line]
        line = (first if k == 0 else "") + "".join(fmt(v) for v in chunk)
        lines.append(line.rstrip() if trailing else line)
    return lines


# The components of the small results file: (x%, Mini%, Mcor%, age, Z, L/M,
# YAV, Mstars, name, a/Fe, SSP chi2r, SSP adev, SSP AV, SSP x).
COMPONENTS = [
    (55.1234, 90.5, 92.25, 1.0e10, 0.02, 1.25e-5, 0, 0.72, "t10_z020", 0.0, 1.2345, 4.5, 0.25, 98.0),
    (30.5, 9.25, 7.5, 1.0e9, 0.004, 8.5e-5, 1, 0.8, "young pop", 0.3, 2.5, 6.25, -0.1, 101.5),
    (14.0, 0.25, 0.25, 1.0e8, 0.05, 4.0e-4, 0, 0.88, "t00.1_z050", 0.0, 12.0, 15.0, 1.5, 80.0),
]


def results_text(n_chains=2, spectrum=None, clip="NSIGMA"):
    """A results file of 3 components and n_chains chains; `spectrum` is a
    list of (l, f_obs, f_syn, wei) points."""
    if spectrum is None:
        spectrum = [(4000.0, 1.0, 0.99, 10.0), (4001.0, 1.02, 1.0, 0.0),
                    (4002.0, 3.5, 1.0, -2.0), (4003.0, 0.7, 1.01, -1.0),
                    (4004.0, -1234.5, 1.0, 12.345)]
    L = []
    L += ["#" * 67, "## OUTPUT of KorvandelChains_v04", "#" * 67, "", "## Some input info"]
    L.append(A(name100("galaxy 1.txt"), 40) + " [arq_obs]")
    L.append(A(name100("base_list.txt"), 40) + " [arq_base]")
    L.append(A(name100("masks.txt"), 40) + " [arq_masks]")
    L.append(A(name100("config.txt"), 40) + " [arq_config]")
    L.append(I(3, 5) + " " * 35 + " [N_base]")
    L.append(I(1, 5) + " " * 35 + " [N_YAV_components = # of components with extra extinction!]")
    L.append(I(0, 5) + " " * 35 + " [i_FitPowerLaw (1/0 = Yes/No)]")
    L.append(F(-9.99, 5, 2) + " " * 35 + " [alpha_PowerLaw]")
    L.append(A("CCM", 3) + " " * 37 + " [red_law_option]")
    L.append(F(1.456789, 9, 6) + " " * 31 + " [q_norm = A(l_norm)/A(V)]")
    L += ["", "## (Re)Sampling Parameters"]
    L.append(F(3700, 8, 2) + " " * 32 + " [l_ini (A)]")
    L.append(F(5600, 8, 2) + " " * 32 + " [l_fin (A)]")
    L.append(F(1, 8, 2) + " " * 32 + " [dl    (A)]     (OBS: dl_cushion = " + F(30, 8, 2) + " A)")
    L += ["", "## Normalization info"]
    L.append(F(4020, 8, 2) + " " * 32 + " [l_norm (A) - for base]")
    L.append(F(4010, 8, 2) + " " * 32 + " [llow_norm (A) - window for f_obs]")
    L.append(F(4060, 8, 2) + " " * 32 + " [lupp_norm (A) - window for f_obs]")
    L.append(E(25.123456, 12, 6) + " " * 28 + " [fobs_norm (in input units)]")
    L += ["", "## S/N"]
    L.append(F(4730, 8, 2) + " " * 32 + " [llow_SN (A) - window for S/N]")
    L.append(F(4780, 8, 2) + " " * 32 + " [lupp_SN (A) - window for S/N]")
    L.append(F(31.5, 8, 3) + " " * 32 + " [S/N in S/N window]")
    L.append(F(30.25, 8, 3) + " " * 32 + " [S/N in norm. window]")
    L.append(F(29.0, 8, 3) + " " * 32 + " [S/N_err in S/N window]")
    L.append(F(12345.0, 8, 3) + " " * 32 + " [S/N_err in norm. window]")   # too wide: asterisks
    L.append(F(1.0, 8, 4) + " " * 32 + " [fscale_chi2]")
    L += ["", "## etc..."]
    L.append(I(-20240612, 12) + " " * 28 + " [idum_orig]")
    L.append(I(1800, 6) + " " * 34 + " [NOl_eff]")
    L.append(I(1790, 6) + " " * 34 + " [Nl_eff]")
    L.append(I(10, 6) + " " * 4 + A(clip, 6) + " " * 25 + "[Ntot_cliped & clip_method]")
    L.append(I(1234567, 9) + " " * 31 + " [Nglobal_steps]")
    L.append(I(n_chains, 4) + " " * 36 + " [N_chains]")
    L.append(I(3, 4) + " " * 36 + " [NEX0s_base = N_base in EX0s-fits]")
    L.append(I(0, 2) + "  " + I(1, 2) + "  " + I(1, 2) + " " * 4 + I(7, 5) + "  " + F(2.0, 4, 1)
             + "  " + E(45.67, 10, 3) + "   "
             + " [Clip-Bug, RC-Crash & Burn-In warning-flags,"
             + " n_censored_weights, wei_nsig_threshold & wei_limit]")
    L.append(I(42, 6) + "   " + F(41.5, 8, 3) + "   " + F(41.0, 8, 3) + "   " + F(0.5, 8, 3) + " "
             + " [idt_all, wdt_TotTime, wdt_UsrTime & wdt_SysTime (sec)]")
    L += ["", "## Synthesis Results - Best model ##", ""]
    L.append(E(1.0523, 12, 5) + " " * 28 + " [chi2/Nl_eff]")
    L.append(F(3.21, 12, 5) + " " * 28 + " [adev (%)]")
    L.append("")
    L.append(F(99.6234, 12, 5) + " " * 28 + " [sum-of-x (%)]")
    L.append(E(31.25, 12, 5) + " " * 28 + " [Flux_tot (units of input spectrum!)]")
    L.append(E(3.1e6, 12, 5) + " " * 28 + " [Mini_tot (???)]")
    L.append(E(2.25e6, 12, 5) + " " * 28 + " [Mcor_tot (???)]")
    L.append("")
    L.append(F(88.5, 7, 2) + " " * 34 + "[v0_min  (km/s)]")
    L.append(F(131.25, 7, 2) + " " * 34 + "[vd_min  (km/s)]")
    L.append(F(0.3456, 7, 4) + " " * 34 + "[AV_min  (mag)]")
    L.append(F(-0.05, 7, 4) + " " * 34 + "[YAV_min (mag)]")
    L.append("")
    L.append("# j     x_j(%)      Mini_j(%)     Mcor_j(%)"
             "     age_j(yr)     Z_j      (L/M)_j    YAV?  Mstars"
             "   component_j        a/Fe..."
             "       SSP_chi2r SSP_adev(%)   SSP_AV   SSP_x(%)")
    for j, c in enumerate(COMPONENTS, 1):
        x, mi, mc, age, z, lm, yav, ms, name, afe, chi, adev, av, sx = c
        L.append(I(j, 3) + "  " + F(x, 10, 4) + "   " + E(mi, 12, 4) + "  " + E(mc, 12, 4)
                 + "    " + E(age, 12, 6) + "  " + F(z, 7, 5) + "  " + E(lm, 9, 3) + "   "
                 + I(yav, 2) + "   " + F(ms, 6, 4) + "   " + A(name.ljust(15), 15) + "    "
                 + F(afe, 9, 4) + "    " + E(chi, 11, 4) + "   " + F(adev, 8, 4) + "  "
                 + F(av, 7, 4) + "  " + F(sx, 9, 4))
    # Chain statistics: best, mean, then chain c = 1..n_chains, with value
    # (j + 1) * 1000 + column so that a test can tell every value apart.
    cols = n_chains + 2
    L += ["", "", "## Synthesis Results - Average & Chains ##", ""]
    L.append("# j      x_j: min, <> & last-chain-values for 1 ..." + I(n_chains, 3) + " chains")
    for j in range(1, 4):
        L += group([j + 0.001 * k for k in range(cols)], lambda v: "  " + F(v, 10, 4), I(j, 3))
    L.append("")
    L.append("# j      m_j: min, <> & last-chain-values for 1 ..." + I(n_chains, 3) + " chains")
    for j in range(1, 4):
        vals = [10.0 * j + k for k in range(cols)]
        if j == 2:
            vals[1] = -1.5   # a negative mass does not fit E10.4
        L += group(vals, lambda v: "  " + E(v, 10, 4), I(j, 3))
    L.append("")
    L.append("# AV, chi2 & Mass for <> & i_chain = 1 ..." + I(n_chains, 3) + " solutions")
    L += group([0.3 + 0.01 * k for k in range(cols)], lambda v: F(v, 10, 4) + "  ", "AV   ", trailing=True)
    L += group([1.0 + 0.1 * k for k in range(cols)], lambda v: E(v, 10, 4) + "  ", "chi2 ", trailing=True)
    L += group([2.0e6 + 1.0e4 * k for k in range(cols)], lambda v: E(v, 10, 4) + "  ", "Mass ", trailing=True)
    L.append(F(85.25, 7, 2) + " " * 34 + "[v0_min (km/s) before EX0s...]")
    L.append(F(129.75, 7, 2) + " " * 34 + "[vd_min (km/s) before EX0s...]")
    L += ["", ""]
    L.append("## Synthetic spectrum (Best Model) ##l_obs f_obs f_syn wei")
    L.append(I(len(spectrum), 5) + "    [Nl_obs]")
    for l, fo, fs, w in spectrum:
        L.append(F(l, 8, 2) + " " + F(fo, 10, 5) + " " + F(fs, 9, 5) + " " + F(w, 8, 3))
    return "\n".join(L) + "\n"


def chains_text(steps):
    """A chain-sample file holding the step lines `steps`: tuples (i_chain,
    at_flux, am_flux, at_mass, am_mass, AV, log Mass, log chi2)."""
    L = ["#" * 79, "##  OUTPUT OF KorvandelChains_v04 - SAMPLE-PDF option! -", "#" * 79, "#"]
    L.append("# arq_obs       " + name100("mock_galaxy.txt"))
    L.append("# arq_base      " + name100("base_list.txt"))
    L.append("# arq_config    " + name100("config_example.txt"))
    L.append("# red_law       CCM")
    L.append("# N_base      " + I(18, 8))
    L.append("# N_chains    " + I(3, 8))
    L.append("# N_sim       " + I(1050, 8))
    L.append("# N_FreezeIn  " + I(2100, 8))
    L.append("# Nmax_steps  " + I(4200, 8))
    L.append("#")
    L.append("# i_chain at_flux am_flux at_mass am_mass AV log(Mass) & log(Chi2)")
    for s in steps:
        L.append(I(s[0], 2) + "".join(" " + F(v, 8, 4) for v in s[1:]))
    return "\n".join(L) + "\n"
