#include "e2e/mock_inputs.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace korvandel::testing {

namespace {

constexpr double kClight = 299792.458;  // km/s
constexpr double kRV = 3.1;

struct Toy {
  const char* name;
  double age, Z, Mstars;
  double slope;   // continuum power-law index, (lambda / 4020)^slope
  double d4000;   // depth of the 4000 A break
  double balmer;  // depth of H-delta relative to the continuum
  double metal;   // depth of Ca II K relative to the continuum
};

// Young components are blue with strong Balmer lines, old ones red with a
// deep 4000 A break and strong metal lines.
constexpr Toy kToys[6] = {
    {"young_z020", 1.0e8, 0.020, 0.90, -2.4, 0.03, 0.45, 0.04},
    {"inter_z008", 1.0e9, 0.008, 0.80, -1.1, 0.12, 0.35, 0.12},
    {"old_z020", 5.0e9, 0.020, 0.70, -0.2, 0.28, 0.12, 0.30},
    {"old_z050", 1.3e10, 0.050, 0.60, 0.6, 0.40, 0.06, 0.45},
    {"young_z004", 3.0e8, 0.004, 0.85, -1.9, 0.06, 0.42, 0.03},
    {"inter_z020", 2.5e9, 0.020, 0.75, -0.6, 0.20, 0.22, 0.22},
};

struct LineDef {
  double l0, strength, sigma;  // sigma 0: the Balmer width of the component
};
constexpr LineDef kBalmer[] = {
    {3889.0, 0.6, 0.0}, {3970.1, 0.8, 0.0}, {4101.7, 1.0, 0.0}, {4340.5, 1.0, 0.0}};
constexpr LineDef kMetal[] = {
    {3933.7, 1.00, 3.0},  // Ca II K
    {3968.5, 0.80, 3.0},  // Ca II H
    {4045.8, 0.35, 1.5},  // Fe I
    {4226.7, 0.50, 2.0},  // Ca I
    {4300.0, 0.60, 6.0},  // G band
    {4383.5, 0.45, 2.0},  // Fe I
    {4455.0, 0.30, 2.0},  // Ca I / Fe I
    {4481.0, 0.40, 2.0},  // Mg II
    {4531.0, 0.30, 2.0},  // Fe I
};

// A Gaussian absorption line: its depth in flux units and its width.
struct Absorption {
  double l0, amplitude, sigma;
};

struct Component {
  Toy toy;
  double lum;  // flux of the continuum at 4020 A per unit mass
  std::vector<Absorption> lines;

  double continuum(double l) const {
    const double step = 1.0 / (1.0 + std::exp((l - 4000.0) / 15.0));
    return lum * std::pow(l / 4020.0, toy.slope) * (1.0 - toy.d4000 * step);
  }
  // The spectrum at rest.
  double flux(double l) const { return broadened(l, 0.0, 0.0); }
  // The spectrum seen with velocity shift v0 and Gaussian dispersion vd:
  // the kernel maps lambda to the rest wavelength lambda / (1 + u / c) with u
  // normal (v0, vd), that is, to first order in u / c, a normal rest
  // wavelength of mean m = lambda / (1 + v0 / c) and width s = m vd / c. The
  // continuum is taken to second order (its curvature times s^2 / 2), each
  // line exactly: a Gaussian of width sigma convolved with one of width s.
  double broadened(double l, double v0, double vd) const {
    const double m = l / (1.0 + v0 / kClight);
    const double s = m * std::fabs(vd) / kClight;
    const double h = 0.5;
    const double curvature = (continuum(m + h) - 2.0 * continuum(m) + continuum(m - h)) / (h * h);
    double f = continuum(m) + 0.5 * s * s * curvature;
    for (const Absorption& a : lines) {
      const double var = a.sigma * a.sigma + s * s;
      const double t = m - a.l0;
      f -= a.amplitude * a.sigma / std::sqrt(var) * std::exp(-0.5 * t * t / var);
    }
    return f;
  }
};

Component make_component(int j) {
  if (j < 1 || j > 6) throw std::out_of_range("toy component number");
  Component c{kToys[j - 1], 0.0, {}};
  // The luminosity per unit mass of a population fades with age as t^-0.9.
  c.lum = 1.0e-4 * std::pow(c.toy.age / 1.0e9, -0.9);
  const double balmer_sigma = 2.0 + 6.0 * c.toy.balmer;  // broad wings when strong
  for (const LineDef& d : kBalmer) {
    c.lines.push_back({d.l0, c.toy.balmer * d.strength * c.continuum(d.l0), balmer_sigma});
  }
  for (const LineDef& d : kMetal) {
    c.lines.push_back({d.l0, c.toy.metal * d.strength * c.continuum(d.l0), d.sigma});
  }
  return c;
}

// Deterministic normal deviates: splitmix64 and the Box-Muller transform.
class Normal {
 public:
  explicit Normal(std::uint64_t seed) : s_(seed) {}
  double next() {
    if (have_) {
      have_ = false;
      return spare_;
    }
    const double u1 = (static_cast<double>(bits() >> 11) + 0.5) * 0x1.0p-53;
    const double u2 = static_cast<double>(bits() >> 11) * 0x1.0p-53;
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(2.0 * M_PI * u2);
    have_ = true;
    return r * std::cos(2.0 * M_PI * u2);
  }

 private:
  std::uint64_t bits() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t s_;
  double spare_ = 0.0;
  bool have_ = false;
};

std::string fmt(const char* format, double a, double b) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

bool inside(double l, const std::vector<Interval>& v) {
  for (const Interval& i : v) {
    if (l >= i.low && l <= i.upp) return true;
  }
  return false;
}

}  // namespace

double ccm_optical(double lambda) {
  const double x = 1.0e4 / lambda;
  if (x < 1.1 || x > 3.3) throw std::out_of_range("outside the optical range of the CCM law");
  const double y = x - 1.82;
  const double a = 1.0 + y * (0.17699 + y * (-0.50447 + y * (-0.02427 + y * (0.72085 +
                   y * (0.01979 + y * (-0.77530 + y * 0.32999))))));
  const double b = y * (1.41338 + y * (2.28305 + y * (1.07233 + y * (-5.38434 +
                   y * (-0.62251 + y * (5.30260 + y * -2.09002))))));
  return a + b / kRV;
}

ComponentInfo component_info(int j) {
  const Toy& t = make_component(j).toy;
  return {t.name, t.age, t.Z, t.Mstars};
}

double component_flux(int j, double l) { return make_component(j).flux(l); }

std::map<std::string, std::string> mock_files(const MockInputs& mock) {
  if (mock.n_base < 1 || mock.n_base > 6 || static_cast<int>(mock.x.size()) != mock.n_base) {
    throw std::invalid_argument("mock: one light fraction per component, 1 to 6 components");
  }
  std::map<std::string, std::string> files;
  std::vector<Component> base;
  std::string list = std::to_string(mock.n_base) + "                        [N_base]\n";
  for (int j = 1; j <= mock.n_base; ++j) {
    const Component c = make_component(j);
    base.push_back(c);
    const std::string file = std::string(c.toy.name) + ".txt";
    std::string text = "# toy population " + std::string(c.toy.name) + "\n";
    text += fmt("# age = %.3e yr, Z = %.3f\n", c.toy.age, c.toy.Z);
    for (double l = mock.lb_ini; l <= mock.lb_fin + 1e-9; l += 1.0) {
      text += fmt("%.1f  %.7e\n", l, c.flux(l));
    }
    files[mock.base_dir + file] = text;
    const double mstars = mock.Mstars.empty() ? c.toy.Mstars : mock.Mstars.at(j - 1);
    char line[256];
    std::snprintf(line, sizeof line, "%s  %.4e  %.4f  %s  %.4f  0  0.0\n", file.c_str(),
                  c.toy.age, c.toy.Z, c.toy.name, mstars);
    list += line;
  }
  files[mock.base_list] = list;

  // The galaxy: reddened, broadened mix, normalised so that each component
  // contributes its light fraction of the flux at l_norm.
  const double q_norm = ccm_optical(mock.l_norm);
  Normal gauss(mock.seed);
  const double err = mock.flux_scale / mock.SN;
  std::string obs;
  for (double l = mock.lo_ini; l <= mock.lo_fin + 1e-9; l += 1.0) {
    double model = 0.0;
    for (int j = 0; j < mock.n_base; ++j) {
      model += mock.x[j] * base[j].broadened(l, mock.v0, mock.vd) / base[j].flux(mock.l_norm);
    }
    double f = mock.flux_scale * model * std::pow(10.0, -0.4 * mock.AV * (ccm_optical(l) - q_norm));
    for (double le : mock.emission) {
      const double t = (l - le * (1.0 + mock.v0 / kClight)) / 2.0;
      f += 0.6 * mock.flux_scale * std::exp(-0.5 * t * t);
    }
    if (mock.noise) f += err * gauss.next();
    for (double ls : mock.spikes) {
      if (std::fabs(l - ls) < 0.5) f += mock.spike_sigma * err;
    }
    int flag = 0;
    if (inside(l, mock.flagged)) {
      flag = 2;
      f *= 3.0;
    }
    obs += fmt("%.1f  %.7e", l, f) + fmt("  %.7e  %.0f\n", err, flag);
  }
  files[mock.obs_dir + mock.obs_name] = obs;

  std::string masks = std::to_string(mock.masks.size()) + "                        [N_masks]\n";
  for (const Mask& m : mock.masks) {
    masks += fmt("%.1f  %.1f", m.low, m.upp) + fmt("  %.2f   [a mask]\n", m.weight, 0.0);
  }
  files[mock.mask_dir + mock.mask_name] = masks;
  return files;
}

}  // namespace korvandel::testing
