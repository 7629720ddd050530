// korvandel_example: writes the shipped example into a fresh directory.
//
// Usage: korvandel_example OUTDIR [--tiny] [--mock AV,v0,vd,SN,SEED] [--mix AGE:Z:X,...]
//
// What it writes (every file in the program's own input formats):
//   base/*.txt          synthetic stellar-population spectra, one per component
//   base_list.txt       the base list file naming them
//   spectra/mock_galaxy.txt
//                       a mock galaxy: a known mix of a few components,
//                       reddened (Cardelli, Clayton & Mathis 1989), shifted and
//                       broadened by known v0 and vd, with emission lines, a sky
//                       line, cosmic-ray hits (flagged) and Gaussian noise;
//                       four columns: wavelength, flux, error, flag
//   masks/mask_example.txt
//                       the regions a user masks: emission and sky lines
//   config_example.txt  a configuration file to start from
//   config_pdf.txt      the same for the sampling run, with a loose threshold
//   grid_fit.in, grid_fxk.in, grid_pdf.in
//                       one grid file per run mode
//   truth.json          what the mock was made from
//   out/                where the program writes its results
//
// --tiny makes a small, fast variant of the same example (6 components, a
// short range, a light schedule) for the end-to-end test.
//
// --mock and --mix make another mock galaxy on the same base, for the
// calibration of the errors on many mocks: its extinction, kinematics (km/s),
// S/N at l_norm and noise seed (a negative integer), and its mix of base
// components (age in yr, Z, light fraction at l_norm), each of which must be
// a component of the base. Everything else is written as without them.
//
// The components are toy models, not real population synthesis: each is a
// blackbody-like continuum whose colour temperature falls with age and rises
// at low metallicity, with a 4000 A break and a Balmer jump, and Gaussian
// absorption lines at the wavelengths of real ones whose strengths follow the
// familiar trends: Balmer lines strongest near 1 Gyr (A-star light), metal
// lines (Ca II H & K, the G band, Mg b, Fe, Na D) strongest at old ages and
// high metallicity. Their luminosity per unit mass falls with age as t^-0.9.
//
// The mock uses the project's own routines: the extinction law of the fit
// (cardelli_redlaw), the kinematic convolution of the fit (GaussSmooth) and the
// random generators of the fit (ran2, gasdev), so that the recovered values can
// be compared with the truth without any mismatch of conventions.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.hpp"
#include "core/stop.hpp"
#include "core/text_records.hpp"
#include "extinction/laws.hpp"
#include "model/gauss_smooth.hpp"
#include "optimizer/random.hpp"

namespace {

using namespace korvandel;
using core::A;
using core::E;
using core::F;
using core::I;
using core::Lit;
using core::X;

constexpr double kClight = 299792.5;  // km/s, the value of the kinematic convolution
constexpr double kHcOverK = 1.4387769e8;  // h c / k_B in Angstrom Kelvin
constexpr float kRV = 3.1f;            // the fit always uses R_V = 3.1 with the CCM law

// ---------------------------------------------------------------- settings

struct Setup {
  bool tiny = false;
  // Component grid.
  double lb_ini = 3400, lb_fin = 7000;
  // Observed spectrum (1 A pixels) and fitting range.
  double lo_ini = 3600, lo_fin = 5700;
  double l_ini = 3700, l_fin = 5600, dl = 1, dl_cushion = 30;
  // Normalisation and S/N windows.
  double l_norm = 4020, llow_norm = 4010, lupp_norm = 4060;
  double llow_SN = 4730, lupp_SN = 4780;
  // Ages (yr) x metallicities, and a few more ages at solar metallicity.
  std::vector<double> ages{2.5e7, 1.0e8, 1.0e9, 5.0e9, 1.3e10};
  std::vector<double> Zs{0.004, 0.02, 0.05};
  std::vector<double> extra_ages{3.0e8, 2.5e9, 1.0e10};
  // The mock: (age, Z, light fraction at l_norm), extinction, kinematics, S/N.
  struct Part {
    double age, Z, x;
  };
  std::vector<Part> mix{{1.3e10, 0.05, 0.30}, {5.0e9, 0.02, 0.30}, {1.0e9, 0.02, 0.25},
                        {1.0e8, 0.004, 0.15}};
  double AV = 0.35, v0 = 90.0, vd = 130.0, SN = 30.0;
  double flux_scale = 25.0;  // mock flux at l_norm, e.g. in 1e-17 erg/s/cm2/A
  int n_cosmics = 6;
  int seed = -20240611;
};

Setup tiny_setup() {
  Setup s;
  s.tiny = true;
  s.lb_ini = 3700;
  s.lb_fin = 4700;
  s.lo_ini = 3850;
  s.lo_fin = 4550;
  s.l_ini = 3900;
  s.l_fin = 4500;
  s.dl_cushion = 20;
  s.llow_SN = 4440;
  s.lupp_SN = 4480;
  s.ages = {1.0e8, 1.0e9, 1.0e10};
  s.Zs = {0.004, 0.02};
  s.extra_ages = {};
  s.mix = {{1.0e10, 0.02, 0.6}, {1.0e9, 0.02, 0.4}};
  s.n_cosmics = 2;
  return s;
}

// ---------------------------------------------------------------- components

struct Component {
  double age, Z;
  std::string file, name;
  double Mstars;
};

double log_age(double age) { return std::log10(age); }

double planck(double l, double T) {  // B_lambda up to a constant
  return std::pow(l / 5500.0, -5.0) / std::expm1(kHcOverK / (l * T));
}

double smooth_step_below(double l, double edge, double width) {  // 1 well below the edge, 0 above
  return 1.0 / (1.0 + std::exp((l - edge) / width));
}

double gauss_line(double l, double l0, double sigma) {
  const double t = (l - l0) / sigma;
  return std::exp(-0.5 * t * t);
}

// Colour temperature of the integrated light: hot and blue when young, about
// 5000 K when old; metal-poor populations are hotter.
double colour_temperature(double age, double Z) {
  return (4600.0 + 25000.0 * std::pow(age / 1.0e7, -0.6)) * std::pow(Z / 0.02, -0.05);
}

// Fraction of the initial mass still in stars (falls with age as the massive
// stars die and the gas is returned).
double mstars(double age) { return 1.0 - 0.08 * std::max(0.0, log_age(age) - 6.5); }

struct Line {
  double l0, strength, sigma;
};

// Balmer series (with their A-star widths) and metal lines of the optical.
const std::vector<Line> kBalmer{{6562.8, 1.0, 1.0}, {4861.3, 1.0, 1.0}, {4340.5, 0.95, 1.0},
                                {4101.7, 0.9, 1.0}, {3970.1, 0.85, 0.9}, {3889.0, 0.7, 0.8},
                                {3835.4, 0.6, 0.7}, {3797.9, 0.5, 0.6}};
const std::vector<Line> kMetal{
    {3933.7, 0.60, 4.0},  // Ca II K
    {3968.5, 0.50, 4.0},  // Ca II H
    {4226.7, 0.20, 2.0},  // Ca I
    {4300.0, 0.22, 9.0},  // G band (CH)
    {4383.5, 0.15, 2.0},  // Fe I
    {4668.1, 0.10, 3.0},  // Fe/C2 blend
    {5167.3, 0.20, 1.8},  // Mg b
    {5172.7, 0.24, 1.8},
    {5183.6, 0.27, 1.8},
    {5270.0, 0.13, 2.0},  // Fe
    {5335.0, 0.11, 2.0},  // Fe
    {5890.0, 0.24, 1.8},  // Na D
    {5895.9, 0.21, 1.8},
};

// Flux per unit initial mass (the luminosity of a population fades with age).
double component_flux(double l, double age, double Z) {
  const double la = log_age(age);
  const double zr = Z / 0.02;
  double f = 1.0e-4 * std::pow(age / 1.0e9, -0.9) * planck(l, colour_temperature(age, Z)) /
             planck(5500.0, colour_temperature(age, Z));
  // 4000 A break (metal opacity of cool stars) and Balmer jump (A stars).
  const double d4000 = 0.45 * std::clamp((la - 8.3) / 1.8, 0.0, 1.0) * std::pow(zr, 0.2);
  f *= 1.0 - d4000 * smooth_step_below(l, 4000.0, 20.0);
  const double bj = 0.35 * std::exp(-0.5 * std::pow((la - 8.7) / 0.5, 2));
  f *= 1.0 - bj * smooth_step_below(l, 3646.0, 8.0);
  // Balmer absorption: strongest near 1 Gyr, broad wings when strong.
  const double balmer = (0.06 + 0.36 * std::exp(-0.5 * std::pow((la - 9.0) / 0.45, 2))) *
                        std::pow(zr, -0.1);
  const double wings = 3.0 + 9.0 * std::exp(-0.5 * std::pow((la - 9.0) / 0.45, 2));
  for (const Line& ln : kBalmer) {
    f *= 1.0 - std::min(0.9, balmer * ln.strength) * gauss_line(l, ln.l0, wings * ln.sigma);
  }
  // Metal lines: grow with age and with metallicity.
  const double metal = std::pow(zr, 0.35) / (1.0 + std::exp(-(la - 9.2) / 0.35));
  for (const Line& ln : kMetal) {
    f *= 1.0 - std::min(0.9, metal * ln.strength) * gauss_line(l, ln.l0, ln.sigma);
  }
  return f;
}

std::string age_text(double age) {  // age in Gyr, e.g. "01.000"
  std::string s = core::format_F(age / 1.0e9, 6, 3);
  for (char& c : s) {
    if (c == ' ') c = '0';
  }
  return s;
}

std::string z_text(double Z) {  // e.g. "0.020"
  return core::format_F(Z, 5, 3);
}

std::string trim(std::string s) {
  const std::size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b);
}

std::vector<Component> make_components(const Setup& s) {
  std::vector<Component> base;
  auto add = [&](double age, double Z) {
    Component c;
    c.age = age;
    c.Z = Z;
    c.name = "t" + age_text(age) + "_z" + z_text(Z);
    c.file = "ssp_" + c.name + ".txt";
    c.Mstars = mstars(age);
    base.push_back(c);
  };
  for (double Z : s.Zs) {
    for (double age : s.ages) add(age, Z);
  }
  for (double age : s.extra_ages) add(age, 0.02);
  return base;
}

// ---------------------------------------------------------------- files

void write_component(const std::filesystem::path& path, const Component& c,
                     const std::vector<double>& l, std::vector<float>& flux, core::Writer& msg) {
  core::OutFile out(path.string(), msg);
  core::Writer& w = out.writer();
  w.text("# Korvandel example base: a toy stellar-population spectrum (not a real model)");
  w.write({Lit("# age = "), E(11, 4), Lit(" yr   Z = "), F(6, 4), Lit("   Mstars = "), F(6, 4)},
          {c.age, c.Z, c.Mstars});
  w.text("# flux per unit initial mass, in arbitrary units; 1 A sampling");
  w.text("# columns: wavelength (A), flux");
  flux.resize(l.size());
  for (std::size_t i = 0; i < l.size(); ++i) {
    flux[i] = static_cast<float>(component_flux(l[i], c.age, c.Z));
    w.write({F(7, 1), X(2), E(13, 6)}, {l[i], flux[i]});
  }
  out.close();
}

void write_base_list(const std::filesystem::path& path, const std::vector<Component>& base,
                     core::Writer& msg) {
  core::OutFile out(path.string(), msg);
  core::Writer& w = out.writer();
  w.write({I(4), Lit("   [N_base]  then per component: file, age (yr), Z, name, Mstars, YAV flag, a/Fe")},
          {static_cast<int>(base.size())});
  for (const Component& c : base) {
    w.write({A(30), X(2), E(11, 4), X(2), F(6, 4), X(2), A(15), X(2), F(6, 4), X(2), I(1), X(2),
             F(4, 1)},
            {core::fixed(c.file, 30), c.age, c.Z, core::fixed(c.name, 15), c.Mstars, 0, 0.0f});
  }
  out.close();
}

void write_masks(const std::filesystem::path& path, const Setup& s, core::Writer& msg) {
  struct Mask {
    double lo, hi, w;
    const char* what;
  };
  const std::vector<Mask> all{
      {3720.0, 3736.0, 0.0, "[O II] 3726, 3729 emission"},
      {3862.0, 3876.0, 0.0, "[Ne III] 3869 emission"},
      {4851.0, 4872.0, 0.0, "H beta emission (fills in the absorption)"},
      {4951.0, 4967.0, 0.0, "[O III] 4959 emission"},
      {4998.0, 5016.0, 0.0, "[O III] 5007 emission"},
      {5570.0, 5585.0, 0.0, "[O I] 5577 sky line residual"},
  };
  std::vector<Mask> used;
  for (const Mask& m : all) {
    if (m.hi >= s.lo_ini && m.lo <= s.lo_fin) used.push_back(m);
  }
  core::OutFile out(path.string(), msg);
  core::Writer& w = out.writer();
  w.write({I(4), Lit("   [N_masks]  then per mask: lower and upper wavelength (A), weight (0 = masked)")},
          {static_cast<int>(used.size())});
  for (const Mask& m : used) {
    w.write({F(8, 1), X(2), F(8, 1), X(2), F(4, 1), Lit("   "), A()},
            {m.lo, m.hi, m.w, std::string_view(m.what)});
  }
  out.close();
}

// The 106 records of the configuration file: section headers (skipped whole by
// the program) and one value with its label per value record.
//
// The sampling run ("PDF") has a configuration of its own, the same but for
// the convergence threshold R_BurnIn: its freeze-in loop runs until the chains
// pass that threshold, and the sampling then makes twice as many steps, each
// step of each chain one line of the chain-sample file. A loose threshold
// keeps the example's file small.
void write_config(const std::filesystem::path& path, const Setup& s, bool sampling,
                  core::Writer& msg) {
  // Schedule: light enough for a one-minute example on one core.
  const bool t = s.tiny;
  std::vector<std::string> r{
      sampling ? "# Korvandel configuration file of the example's sampling run (106 records, read by position)"
               : "# Korvandel configuration file of the example (106 records, read by position)",
      "# A value record holds its value first; the rest of the line is a label.",
      "# The section headers (like these lines) are skipped whole: never add or remove a line.",
      "",
      "## Normalisation: wavelength where the base is normalised, window of the observed flux",
      "4020.0         [l_norm (A)]",
      "4010.0         [llow_norm (A)]",
      "4060.0         [lupp_norm (A)]",
      "",
      "## Parameter box: limits of the extinctions (mag), of fn = sum of the light",
      "## fractions, of v0 and vd (km/s)",
      "",
      "-1.0           [AV_low]",
      "4.0            [AV_upp]",
      "-1.0           [YAV_low]",
      "4.0            [YAV_upp]",
      "0.7            [fn_low]",
      "1.3            [fn_upp]",
      "-500.0         [v0_low (km/s)]",
      "500.0          [v0_upp (km/s)]",
      "0.0            [vd_low (km/s)]",
      "500.0          [vd_upp (km/s)]",
      "",
      "## Clipping of outlying points and capping of large weights",
      "## clip method: NOCLIP, NSIGMA, RELRES or ABSRES",
      "",
      "NSIGMA         [clip_method_option]",
      "3.0            [sig_clip_threshold (sigma)]",
      "0.0            [wei_nsig_threshold (<= 0: no capping of the weights)]",
      "",
      "## Miscellaneous",
      "",
      "",
      "30.0           [dl_cushion (A): room for the kinematic filter at each end]",
      "0.0            [fobs_threshold: points with a normalised flux not above it get no weight]",
      "31             [n_gauss: nodes of the Gaussian kernel (at least 5)]",
      "1              [i_verbose: 1 = progress lines on standard output]",
      "0              [i_verbose_fits: 0 = quiet fits, 1 = fit messages, 2 = engine lines]",
      "0              [IsObsHeaderLine: 1 = skip a header line of the observed spectrum]",
      "0              [i_FastBC03_FLAG: 1 = fast resampling for the BC03/STELIB grid]",
      "0              [i_FitPowerLaw: 0 = no power-law component]",
      "-0.5           [alpha_PowerLaw]",
      "0              [i_SkipExistingOutFiles: 1 = skip runs whose results file exists]",
      "",
      "## Markov chains",
      "",
      "",
      t ? "4              [N_chains]" : "7              [N_chains]",
      "0.50           [x_pop_max]",
      "1              [i_RescaleEps]",
      "1              [i_UpdateAlpha]",
      "2.0            [alpha_rate]",
      "1              [i_MoveOneParOnly (must be 1)]",
      "1              [i_UpdateAVYAVStep]",
      "1              [i_PickWorstR]",
      "0.1            [prob_PickWorstR]",
      "1              [i_HelpPopVectorMove2Average (0/1)]",
      "0.4            [prob_HelpPopVectorMove2Average]",
      "1              [i_HelpAVYAVMove2Average (0/1)]",
      "0.2            [prob_HelpAVYAVMove2Average]",
      "5              [NRC_AV_Default: terms of the AV series of the fast chi2]",
      "",
      "## First fits: an annealing schedule from hot to T = 1",
      "",
      "",
      "1.0e2          [Temp_ini]",
      "1.0            [Temp_fin]",
      "1.0e1          [fini_eps]",
      "1.0e3          [ffin_eps]",
      "1.3            [R_ini: Gelman-Rubin threshold of the first loop]",
      "1.3            [R_fin: ... of the last loop]",
      "1              [GR_method (0/1 = soft/hard)]",
      t ? "3              [N_loops]" : "5              [N_loops]",
      "1              [i_Worst2Best]",
      t ? "2.0e1          [fN_sim: steps per chain between convergence tests, per parameter]"
        : "5.0e1          [fN_sim: steps per chain between convergence tests, per parameter]",
      t ? "2.0e2          [fNmax_steps: step limit of one loop, per parameter]"
        : "1.0e3          [fNmax_steps: step limit of one loop, per parameter]",
      "0.23           [eff_target: target acceptance fraction]",
      "",
      "## Burn-in",
      "",
      "",
      sampling ? "3.0            [R_BurnIn: loose, so that the freeze-in and the sampling stay short]"
               : "1.2            [R_BurnIn]",
      "1              [GR_method_BurnIn]",
      "",
      "## Refit on a reduced base (the components that carry the light)",
      "## EXOs_PopVector_option: AVE or MIN; EXOs_method_option: CUMUL or SMALL",
      "",
      "MIN            [EXOs_PopVector_option]",
      "CUMUL          [EXOs_method_option]",
      "0.02           [EX0s_Threshold]",
      "1.0            [Temp_ini_EX0s]",
      "1.0            [Temp_fin_EX0s]",
      "1.0e2          [fini_eps_EX0s]",
      "1.0e3          [ffin_eps_EX0s]",
      "1.2            [R_ini_EX0s]",
      "1.2            [R_fin_EX0s]",
      "1              [GR_method_EX0s]",
      "1              [N_loops_EX0s (0 = no refit)]",
      "1              [i_Worst2Best_EX0s]",
      t ? "2.0e1          [fN_sim_EX0s]" : "5.0e1          [fN_sim_EX0s]",
      t ? "2.0e2          [fNmax_steps_EX0s]" : "1.0e3          [fNmax_steps_EX0s]",
      "0.50           [eff_target_EX0s]",
      "1              [i_ScaleNsteps]",
      "0              [i_FreezeKinLargeBase]",
      "0.5            [frac_FreezeKin]",
      "0.1            [frac_N_base_min]",
  };
  if (r.size() != 106) {
    msg.free(" [korvandel_example] BUG! configuration has ", static_cast<int>(r.size()),
             " records instead of 106");
    throw core::Stop("bad configuration template");
  }
  core::OutFile out(path.string(), msg);
  for (const std::string& rec : r) out.writer().text(rec);
  out.close();
}

// One grid file: the 15 header records, then the run record.
void write_grid(const std::filesystem::path& path, const Setup& s, std::string_view mode,
                std::string_view run_record, core::Writer& msg) {
  core::OutFile out(path.string(), msg);
  core::Writer& w = out.writer();
  // Directory records are read whole: a directory ends before two blanks.
  w.text("1                    [N_runs]");
  w.text("base/                [base_dir: directory of the component spectra]");
  w.text("spectra/             [obs_dir: directory of the observed spectra]");
  w.text("masks/               [mask_dir: directory of the mask files]");
  w.text("out/                 [out_dir: directory of the results files]");
  w.text("-20240612            [idum_orig: random seed]");
  w.write({F(7, 1), X(14), Lit("[llow_SN (A): S/N window]")}, {s.llow_SN});
  w.write({F(7, 1), X(14), Lit("[lupp_SN (A)]")}, {s.lupp_SN});
  w.write({F(7, 1), X(14), Lit("[l_ini (A): fitting range]")}, {s.l_ini});
  w.write({F(7, 1), X(14), Lit("[l_fin (A)]")}, {s.l_fin});
  w.write({F(7, 1), X(14), Lit("[dl (A): step of the fitting grid]")}, {s.dl});
  w.text("1.0                  [fscale_chi2]");
  w.write({A(3), X(18), Lit("[run_mode: FIT, FXK (fixed kinematics) or PDF (sampling)]")}, {mode});
  w.text("1                    [IsErrSpecAvailable: spectra have an error column]");
  w.text("1                    [IsFlagSpecAvailable: spectra have a flag column]");
  // The run record; the program reads nothing after the last run record, so
  // the lines below it are free for notes.
  w.text(run_record);
  w.text("");
  w.text("Run record: arq_obs arq_config arq_base arq_masks red_law_option v0_ini vd_ini arq_out");
  w.text("(file names end at a blank, comma or slash unless written between apostrophes)");
  out.close();
}

// ---------------------------------------------------------------- the mock

struct Mock {
  std::vector<double> l;
  std::vector<float> f, err, flag;
};

}  // namespace

int main(int argc, char** argv) {
  core::Writer msg(std::cout);
  const char* usage = "Usage: korvandel_example OUTDIR [--tiny] [--mock AV,v0,vd,SN,SEED] [--mix AGE:Z:X,...]";
  if (argc < 2) {
    msg.text(usage);
    return 2;
  }
  try {
    Setup s;
    for (int a = 2; a < argc; ++a) {
      const std::string_view opt(argv[a]);
      if (opt == "--tiny") {
        s = tiny_setup();
      } else if ((opt == "--mock" || opt == "--mix") && a + 1 < argc) {
        // Read after the --tiny choice, so that the order of the options does not matter.
        ++a;
      } else {
        msg.text(usage);
        return 2;
      }
    }
    for (int a = 2; a + 1 < argc; ++a) {
      const std::string_view opt(argv[a]);
      if (opt == "--mock") {
        char* end = nullptr;
        const char* p = argv[a + 1];
        double v[5];
        for (int k = 0; k < 5; ++k) {
          v[k] = std::strtod(p, &end);
          if (end == p || (k < 4 && *end != ',') || (k == 4 && *end != '\0')) {
            msg.text(usage);
            return 2;
          }
          p = end + 1;
        }
        s.AV = v[0];
        s.v0 = v[1];
        s.vd = v[2];
        s.SN = v[3];
        s.seed = static_cast<int>(v[4]);
        ++a;
      } else if (opt == "--mix") {
        s.mix.clear();
        const char* p = argv[a + 1];
        while (*p != '\0') {
          char* end = nullptr;
          Setup::Part part{};
          part.age = std::strtod(p, &end);
          if (end == p || *end != ':') break;
          p = end + 1;
          part.Z = std::strtod(p, &end);
          if (end == p || *end != ':') break;
          p = end + 1;
          part.x = std::strtod(p, &end);
          if (end == p) break;
          s.mix.push_back(part);
          p = *end == ',' ? end + 1 : end;
          if (*end != ',' && *end != '\0') break;
        }
        if (*p != '\0' || s.mix.empty()) {
          msg.text(usage);
          return 2;
        }
        ++a;
      }
    }
    namespace fs = std::filesystem;
    const fs::path dir(argv[1]);
    fs::create_directories(dir / "base");
    fs::create_directories(dir / "spectra");
    fs::create_directories(dir / "masks");
    fs::create_directories(dir / "out");

    // The base: every component on one 1 A grid.
    const std::vector<Component> base = make_components(s);
    std::vector<double> lb;
    for (double l = s.lb_ini; l <= s.lb_fin + 1e-9; l += 1.0) lb.push_back(l);
    std::vector<std::vector<float>> fb(base.size());
    for (std::size_t j = 0; j < base.size(); ++j) {
      write_component(dir / "base" / base[j].file, base[j], lb, fb[j], msg);
    }
    write_base_list(dir / "base_list.txt", base, msg);

    // The mix: each part normalised to 1 at l_norm (as the fit normalises the
    // base), weighted by its light fraction, reddened by 10^(-0.4 AV (q - q_norm)).
    const std::size_t inorm = static_cast<std::size_t>(s.l_norm - s.lb_ini + 0.5);
    const float q_norm = extinction::cardelli_redlaw(static_cast<float>(s.l_norm), kRV);
    std::vector<float> lbf(lb.begin(), lb.end());
    std::vector<float> model(lb.size(), 0.0f);
    std::vector<std::size_t> mix_index;
    for (const Setup::Part& p : s.mix) {
      std::size_t j = 0;
      while (j < base.size() && !(base[j].age == p.age && base[j].Z == p.Z)) ++j;
      if (j == base.size()) {
        msg.text("[korvandel_example] BUG! mock component not in the base");
        return 2;
      }
      mix_index.push_back(j);
      for (std::size_t i = 0; i < lb.size(); ++i) {
        const float q = extinction::cardelli_redlaw(lbf[i], kRV);
        const double red = std::pow(10.0, -0.4 * s.AV * (q - q_norm));
        model[i] += static_cast<float>(s.flux_scale * p.x * fb[j][i] / fb[j][inorm] * red);
      }
    }

    // Kinematics: the fit's own convolution, onto the observed pixels.
    Mock mock;
    for (double l = s.lo_ini; l <= s.lo_fin + 1e-9; l += 1.0) mock.l.push_back(l);
    const int No = static_cast<int>(mock.l.size());
    std::vector<float> lof(mock.l.begin(), mock.l.end());
    std::vector<float> smooth(mock.l.size());
    core::GaussKernel kernel;
    model::GaussSmooth(static_cast<int>(lb.size()), lbf.data(), model.data(),
                       static_cast<float>(s.v0), static_cast<float>(s.vd), 61, No, lof.data(),
                       smooth.data(), kernel, msg);

    // Emission lines of the gas (moving with the stars, 60 km/s wide) and a
    // sky-line residual: the regions of the mask file.
    struct Emission {
      double l0, peak;  // peak in units of the flux at l_norm
    };
    const std::vector<Emission> gas{{3726.0, 0.35}, {3728.8, 0.45}, {3868.8, 0.12},
                                    {4861.3, 0.30}, {4958.9, 0.27}, {5006.8, 0.80}};
    mock.f.resize(mock.l.size());
    for (std::size_t i = 0; i < mock.l.size(); ++i) {
      double f = smooth[i];
      for (const Emission& e : gas) {
        const double lc = e.l0 * (1.0 + s.v0 / kClight);
        const double sig = std::hypot(e.l0 * 60.0 / kClight, 1.0);
        f += s.flux_scale * e.peak * gauss_line(mock.l[i], lc, sig);
      }
      f += s.flux_scale * 0.6 * gauss_line(mock.l[i], 5577.3, 1.3);  // sky residual
      mock.f[i] = static_cast<float>(f);
    }

    // Noise: photon-like, err = (F_norm / S/N) sqrt(F / F_norm), drawn with the
    // fit's own normal generator.
    optimizer::Random rng;
    int idum = s.seed;
    mock.err.resize(mock.l.size());
    mock.flag.assign(mock.l.size(), 0.0f);
    const double sigma_norm = s.flux_scale / s.SN;
    for (std::size_t i = 0; i < mock.l.size(); ++i) {
      const double e = sigma_norm * std::sqrt(std::max(mock.f[i], 0.0f) / s.flux_scale);
      mock.err[i] = static_cast<float>(e);
      mock.f[i] = static_cast<float>(mock.f[i] + e * rng.gasdev(idum));
    }
    // Cosmic-ray hits: a bright spike over one or two pixels, flagged 2.
    for (int c = 0; c < s.n_cosmics; ++c) {
      const std::size_t i = static_cast<std::size_t>(rng.ran2(idum) * (No - 2));
      const int width = rng.ran2(idum) < 0.5f ? 1 : 2;
      for (int k = 0; k < width; ++k) {
        mock.f[i + k] = static_cast<float>(mock.f[i + k] + s.flux_scale * (1.5 + 2.5 * rng.ran2(idum)));
        mock.flag[i + k] = 2.0f;
      }
    }
    {
      core::OutFile out((dir / "spectra" / "mock_galaxy.txt").string(), msg);
      for (std::size_t i = 0; i < mock.l.size(); ++i) {
        out.writer().write({F(7, 1), X(2), E(13, 6), X(2), E(12, 5), X(2), F(3, 1)},
                           {mock.l[i], mock.f[i], mock.err[i], mock.flag[i]});
      }
      out.close();
    }

    write_masks(dir / "masks" / "mask_example.txt", s, msg);
    write_config(dir / "config_example.txt", s, false, msg);
    write_config(dir / "config_pdf.txt", s, true, msg);
    // FIT starts from a rough guess of the kinematics; FXK holds them at the
    // given values (here the true ones, as a previous FIT would have found).
    const std::string common = "mock_galaxy.txt  config_example.txt  base_list.txt  mask_example.txt  CCM";
    write_grid(dir / "grid_fit.in", s, "FIT", common + "  0.0  150.0  mock_fit.out", msg);
    write_grid(dir / "grid_fxk.in", s, "FXK",
               common + "  " + trim(core::format_F(s.v0, 8, 1)) + "  " + trim(core::format_F(s.vd, 8, 1)) +
                   "  mock_fxk.out",
               msg);
    // The chain-sample file is written under the name as given (no out_dir):
    // the quotes let the name hold a slash.
    write_grid(dir / "grid_pdf.in", s, "PDF",
               "mock_galaxy.txt  config_pdf.txt  base_list.txt  mask_example.txt  CCM  0.0  150.0"
               "  'out/mock_pdf.chains'",
               msg);

    // The truth: light fractions at l_norm, the derived mean ages and masses.
    // A component's mass is x_j F_norm 10^(0.4 AV q_norm) / (L/M)_j Mstars_j
    // with (L/M)_j its flux at l_norm per unit initial mass; log ages are
    // log10(age / yr).
    double sum_x = 0, lage_flux = 0, sum_m = 0, lage_mass = 0, lz_flux = 0, lz_mass = 0;
    std::vector<double> mass(s.mix.size());
    for (std::size_t k = 0; k < s.mix.size(); ++k) {
      const Component& c = base[mix_index[k]];
      mass[k] = s.mix[k].x * s.flux_scale * std::pow(10.0, 0.4 * s.AV * q_norm) /
                fb[mix_index[k]][inorm] * c.Mstars;
      sum_x += s.mix[k].x;
      lage_flux += s.mix[k].x * std::log10(c.age);
      lz_flux += s.mix[k].x * c.Z;
      sum_m += mass[k];
      lage_mass += mass[k] * std::log10(c.age);
      lz_mass += mass[k] * c.Z;
    }
    core::OutFile out((dir / "truth.json").string(), msg);
    core::Writer& w = out.writer();
    auto num = [](double v, int d) { return trim(core::format_F(v, 16, d)); };
    auto sci = [](double v) { return trim(core::format_E(v, 14, 6)); };
    w.text("{");
    w.text("  \"about\": \"what the example's mock galaxy spectra/mock_galaxy.txt was made from\",");
    w.text("  \"components\": [");
    for (std::size_t k = 0; k < s.mix.size(); ++k) {
      const Component& c = base[mix_index[k]];
      w.text("    {\"name\": \"" + c.name + "\", \"file\": \"" + c.file + "\", \"index\": " +
             std::to_string(mix_index[k] + 1) + ", \"age_yr\": " + sci(c.age) + ", \"Z\": " +
             num(c.Z, 4) + ", \"x\": " + num(s.mix[k].x / sum_x, 4) + ", \"mass_fraction\": " +
             num(mass[k] / sum_m, 4) + "}" + (k + 1 < s.mix.size() ? "," : ""));
    }
    w.text("  ],");
    w.text("  \"x_is\": \"light fraction at l_norm (sum 1)\",");
    w.text("  \"l_norm\": " + num(s.l_norm, 1) + ",");
    w.text("  \"red_law\": \"CCM\",");
    w.text("  \"AV\": " + num(s.AV, 4) + ",");
    w.text("  \"v0_kms\": " + num(s.v0, 2) + ",");
    w.text("  \"vd_kms\": " + num(s.vd, 2) + ",");
    w.text("  \"SN_at_l_norm\": " + num(s.SN, 1) + ",");
    w.text("  \"flux_at_l_norm\": " + num(s.flux_scale, 4) + ",");
    w.text("  \"n_cosmic_rays_flagged\": " + std::to_string(s.n_cosmics) + ",");
    w.text("  \"mean_log_age_light\": " + num(lage_flux / sum_x, 4) + ",");
    w.text("  \"mean_log_age_mass\": " + num(lage_mass / sum_m, 4) + ",");
    w.text("  \"mean_Z_light\": " + num(lz_flux / sum_x, 5) + ",");
    w.text("  \"mean_Z_mass\": " + num(lz_mass / sum_m, 5) + ",");
    w.text("  \"Mcor_tot\": " + sci(sum_m));
    w.text("}");
    out.close();
  } catch (const core::Stop& stop) {
    return stop.status();
  } catch (const std::exception& e) {
    msg.free(" [korvandel_example] ERROR! ", e.what());
    return 2;
  }
  return 0;
}
