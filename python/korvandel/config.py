"""The configuration file of a run: 106 records in a fixed order, 33 section
headers (skipped whole, whatever they hold) and 73 value records (one value
at the start of the line, then a label).

    cfg = Config(N_chains=12, clip_method_option="NOCLIP")
    cfg.R_BurnIn = 1.1
    cfg.write("config.txt")
    Config.read("config.txt") == cfg        # True

The defaults are the values of the shipped example's config_example.txt.
"""

from ._fields import Field, TypedRecord, check_value
from .records import RecordError, RecordReader, bare_or_quoted, real_text

__all__ = ["Config", "ConfigError"]


class ConfigError(ValueError):
    """A configuration file that cannot be read; the message names the file,
    the record and the parameter expected there."""


def _F(name, kind, default, label, choices=None):
    return Field(name, kind, default, label, choices)


# The records in file order: a str is a section header (its text as written),
# a Field a value record.
RECORDS = (
    "# Korvandel configuration file (106 records, read by position)",
    "# A value record holds its value first; the rest of the line is a label.",
    "# The section headers (like these lines) are skipped whole: never add or remove a line.",
    "",
    "## Normalisation: wavelength where the base is normalised, window of the observed flux",
    _F("l_norm", "real", 4020.0, "l_norm (A)"),
    _F("llow_norm", "real", 4010.0, "llow_norm (A)"),
    _F("lupp_norm", "real", 4060.0, "lupp_norm (A)"),
    "",
    "## Parameter box: limits of the extinctions (mag), of fn = sum of the light",
    "## fractions, of v0 and vd (km/s)",
    "",
    _F("AV_low", "real", -1.0, "AV_low"),
    _F("AV_upp", "real", 4.0, "AV_upp"),
    _F("YAV_low", "real", -1.0, "YAV_low"),
    _F("YAV_upp", "real", 4.0, "YAV_upp"),
    _F("fn_low", "real", 0.7, "fn_low"),
    _F("fn_upp", "real", 1.3, "fn_upp"),
    _F("v0_low", "real", -500.0, "v0_low (km/s)"),
    _F("v0_upp", "real", 500.0, "v0_upp (km/s)"),
    _F("vd_low", "real", 0.0, "vd_low (km/s)"),
    _F("vd_upp", "real", 500.0, "vd_upp (km/s)"),
    "",
    "## Clipping of outlying points and capping of large weights",
    "## clip method: NOCLIP, NSIGMA, RELRES or ABSRES",
    "",
    _F("clip_method_option", 6, "NSIGMA", "clip_method_option",
       ("NOCLIP", "NSIGMA", "RELRES", "ABSRES")),
    _F("sig_clip_threshold", "real", 3.0, "sig_clip_threshold (sigma)"),
    _F("wei_nsig_threshold", "real", 0.0,
       "wei_nsig_threshold (<= 0: no capping of the weights)"),
    "",
    "## Miscellaneous",
    "",
    "",
    _F("dl_cushion", "real", 30.0, "dl_cushion (A): room for the kinematic filter at each end"),
    _F("fobs_threshold", "real", 0.0,
       "fobs_threshold: points with a normalised flux not above it get no weight"),
    _F("n_gauss", "int", 31, "n_gauss: nodes of the Gaussian kernel (at least 5)"),
    _F("i_verbose", "int", 1, "i_verbose: 1 = progress lines on standard output"),
    _F("i_verbose_fits", "int", 0,
       "i_verbose_fits: 0 = quiet fits, 1 = fit messages, 2 = engine lines"),
    _F("IsObsHeaderLine", "int", 0, "IsObsHeaderLine: 1 = skip a header line of the observed spectrum"),
    _F("i_FastBC03_FLAG", "int", 0, "i_FastBC03_FLAG: 1 = fast resampling for the BC03/STELIB grid"),
    _F("i_FitPowerLaw", "int", 0, "i_FitPowerLaw: 0 = no power-law component"),
    _F("alpha_PowerLaw", "real", -0.5, "alpha_PowerLaw"),
    _F("i_SkipExistingOutFiles", "int", 0,
       "i_SkipExistingOutFiles: 1 = skip runs whose results file exists"),
    "",
    "## Markov chains",
    "",
    "",
    _F("N_chains", "int", 7, "N_chains"),
    _F("x_pop_max", "real", 0.5, "x_pop_max"),
    _F("i_RescaleEps", "int", 1, "i_RescaleEps"),
    _F("i_UpdateAlpha", "int", 1, "i_UpdateAlpha"),
    _F("alpha_rate", "real", 2.0, "alpha_rate"),
    _F("i_MoveOneParOnly", "int", 1, "i_MoveOneParOnly (must be 1)", (1,)),
    _F("i_UpdateAVYAVStep", "int", 1, "i_UpdateAVYAVStep"),
    _F("i_PickWorstR", "int", 1, "i_PickWorstR"),
    _F("prob_PickWorstR", "real", 0.1, "prob_PickWorstR"),
    _F("i_HelpPopVectorMove2Average", "int", 1, "i_HelpPopVectorMove2Average (0/1)", (0, 1)),
    _F("prob_HelpPopVectorMove2Average", "real", 0.4, "prob_HelpPopVectorMove2Average"),
    _F("i_HelpAVYAVMove2Average", "int", 1, "i_HelpAVYAVMove2Average (0/1)", (0, 1)),
    _F("prob_HelpAVYAVMove2Average", "real", 0.2, "prob_HelpAVYAVMove2Average"),
    _F("NRC_AV_Default", "int", 5, "NRC_AV_Default: terms of the AV series of the fast chi2"),
    "",
    "## First fits: an annealing schedule from hot to T = 1",
    "",
    "",
    _F("Temp_ini", "real", 100.0, "Temp_ini"),
    _F("Temp_fin", "real", 1.0, "Temp_fin"),
    _F("fini_eps", "real", 10.0, "fini_eps"),
    _F("ffin_eps", "real", 1000.0, "ffin_eps"),
    _F("R_ini", "real", 1.3, "R_ini: Gelman-Rubin threshold of the first loop"),
    _F("R_fin", "real", 1.3, "R_fin: ... of the last loop"),
    _F("GR_method", "int", 1, "GR_method (0/1 = soft/hard)"),
    _F("N_loops", "int", 5, "N_loops"),
    _F("i_Worst2Best", "int", 1, "i_Worst2Best"),
    _F("fN_sim", "real", 50.0, "fN_sim: steps per chain between convergence tests, per parameter"),
    _F("fNmax_steps", "real", 1000.0, "fNmax_steps: step limit of one loop, per parameter"),
    _F("eff_target", "real", 0.23, "eff_target: target acceptance fraction"),
    "",
    "## Burn-in",
    "",
    "",
    _F("R_BurnIn", "real", 1.2, "R_BurnIn"),
    _F("GR_method_BurnIn", "int", 1, "GR_method_BurnIn"),
    "",
    "## Refit on a reduced base (the components that carry the light)",
    "## EXOs_PopVector_option: AVE or MIN; EXOs_method_option: CUMUL or SMALL",
    "",
    _F("EXOs_PopVector_option", 3, "MIN", "EXOs_PopVector_option", ("AVE", "MIN")),
    _F("EXOs_method_option", 5, "CUMUL", "EXOs_method_option", ("CUMUL", "SMALL")),
    _F("EX0s_Threshold", "real", 0.02, "EX0s_Threshold"),
    _F("Temp_ini_EX0s", "real", 1.0, "Temp_ini_EX0s"),
    _F("Temp_fin_EX0s", "real", 1.0, "Temp_fin_EX0s"),
    _F("fini_eps_EX0s", "real", 100.0, "fini_eps_EX0s"),
    _F("ffin_eps_EX0s", "real", 1000.0, "ffin_eps_EX0s"),
    _F("R_ini_EX0s", "real", 1.2, "R_ini_EX0s"),
    _F("R_fin_EX0s", "real", 1.2, "R_fin_EX0s"),
    _F("GR_method_EX0s", "int", 1, "GR_method_EX0s"),
    _F("N_loops_EX0s", "int", 1, "N_loops_EX0s (0 = no refit)"),
    _F("i_Worst2Best_EX0s", "int", 1, "i_Worst2Best_EX0s"),
    _F("fN_sim_EX0s", "real", 50.0, "fN_sim_EX0s"),
    _F("fNmax_steps_EX0s", "real", 1000.0, "fNmax_steps_EX0s"),
    _F("eff_target_EX0s", "real", 0.5, "eff_target_EX0s"),
    _F("i_ScaleNsteps", "int", 1, "i_ScaleNsteps"),
    _F("i_FreezeKinLargeBase", "int", 0, "i_FreezeKinLargeBase"),
    _F("frac_FreezeKin", "real", 0.5, "frac_FreezeKin"),
    _F("frac_N_base_min", "real", 0.1, "frac_N_base_min"),
)

assert len(RECORDS) == 106 and sum(isinstance(r, str) for r in RECORDS) == 33


def value_text(field, value):
    """A value as the program reads it back unchanged."""
    if field.kind == "int":
        return str(value)
    if field.kind == "real":
        return real_text(value)
    return bare_or_quoted(value)


def labelled_line(field, value, width=15):
    """A value record: the value, blanks up to `width` columns, the label."""
    text = value_text(field, value)
    return text.ljust(width - 1) + " [" + field.label + "]"


def _read_records(path, count):
    """The values of the first `count` records of the layout, {name: value},
    as the program reads them (see Config.read)."""
    rd = RecordReader.from_file(path)
    values = {}
    for number, rec in enumerate(RECORDS[:count], 1):
        try:
            if isinstance(rec, str):
                rd.skip()
                continue
            (v,) = rd.read([rec.kind], what=[rec.name])
        except RecordError as e:
            what = rec.name if isinstance(rec, Field) else "a section header"
            raise ConfigError("%s (record %d of the layout: %s)" % (e, number, what)) from None
        if v is None:
            # A slash or an empty value: the program keeps its initial
            # value, zero or blanks.
            v = "" if isinstance(rec.kind, int) else (0 if rec.kind == "int" else 0.0)
        values[rec.name] = v
    return values


class Config(TypedRecord):
    """The 73 values of a configuration file by name (see the module).

    Unknown names raise TypeError/AttributeError/KeyError naming them; values
    of the wrong type raise TypeError; texts and switches outside the values
    the program accepts raise ValueError. Reals are kept as Python floats;
    the program holds them in single precision.
    """

    FIELDS = tuple(r for r in RECORDS if isinstance(r, Field))
    KIND = "configuration"

    @classmethod
    def read(cls, path):
        """Reads a configuration file as the program does: records 1 to 106,
        headers skipped whole, a blank record where a value is expected
        passed over. A value that cannot be read raises ConfigError naming the
        record and the parameter expected there."""
        cfg = cls()
        for name, v in _read_records(path, len(RECORDS)).items():
            try:
                cfg[name] = v
            except (TypeError, ValueError) as e:
                raise ConfigError("%s: %s" % (path, e)) from None
        return cfg

    @classmethod
    def read_values(cls, path, names):
        """Some values of a configuration file, {name: value}, read as read()
        reads them but only as far as the last record they need: the head
        of a configuration file gives them, and what lies after them is not
        looked at."""
        index = {r.name: k for k, r in enumerate(RECORDS) if isinstance(r, Field)}
        unknown = [n for n in names if n not in index]
        if unknown:
            raise KeyError(cls()._unknown(unknown[0]))
        values = _read_records(path, max(index[n] for n in names) + 1) if names else {}
        try:
            return {n: check_value(cls.KIND, cls.field(n), values[n]) for n in names}
        except (TypeError, ValueError) as e:
            raise ConfigError("%s: %s" % (path, e)) from None

    def lines(self):
        """The 106 records of the file, headers and labelled values."""
        return [r if isinstance(r, str) else labelled_line(r, self._values[r.name])
                for r in RECORDS]

    def write(self, path):
        """Writes the 106 records; Config.read gives back an equal Config."""
        with open(path, "w") as fh:
            fh.write("\n".join(self.lines()) + "\n")
        return path

