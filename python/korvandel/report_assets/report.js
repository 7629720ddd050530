// The table of korvandel-report: sorting, filtering and paging over the rows
// of data.js (window.KORVANDEL_REPORT), with no library and no network. Only
// the rows of the current page are in the document, so that the page stays
// quick with 10^5 runs: the sort and the filter work on arrays of indices.
(function () {
  "use strict";
  var D = window.KORVANDEL_REPORT;
  if (!D) { return; }
  var cols = D.columns, n = D.n;

  // The columns' values, and the rows' links, as plain arrays (data.js codes
  // the texts: see korvandel.report.encode_text).
  function decode(c) {
    if (c.values) { return c.values; }
    var out = new Array(n), i;
    if (c.dict) {
      for (i = 0; i < n; i++) { out[i] = c.dict[c.codes[i]]; }
    } else {
      for (i = 0; i < n; i++) { out[i] = c.dir[i] < 0 ? null : c.dirs[c.dir[i]] + c.names[i]; }
    }
    return out;
  }
  var V = cols.map(decode);
  var PAGE = decode(D.links.page), RES = decode(D.links.res), LOG = decode(D.links.log);
  var RANK = D.links.rank;
  performance.mark("korvandel-decoded");
  var byName = {};
  cols.forEach(function (c, i) { byName[c.name] = i; });
  var STATE = byName.state, RUN = byName.run, FILE = byName.file;
  var order = null;          // every row, in the order of the sort
  var shown = null;          // the rows that pass the filter, in that order
  var nShown = 0, page = 0, pageSize = 100, sortCol = -1, sortDir = 1;
  var texts = null;          // each row's text cells in lower case, on demand
  var $ = function (id) { return document.getElementById(id); };

  function esc(s) {
    return String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;")
      .replace(/>/g, "&gt;").replace(/"/g, "&quot;");
  }

  function fmt(v, kind) {
    if (v === null || v === undefined) { return ""; }
    if (typeof v !== "number" || kind === "int") { return String(v); }
    var a = Math.abs(v);
    if (a !== 0 && (a >= 1e6 || a < 1e-3)) { return v.toExponential(3); }
    return String(Number(v.toPrecision(5)));
  }

  // The first order: most serious state first (failed, aborted, ...), then
  // the order of the catalogue.
  function firstOrder() {
    var idx = new Int32Array(n);
    for (var i = 0; i < n; i++) { idx[i] = i; }
    idx.sort(function (a, b) { return (RANK[a] - RANK[b]) || (a - b); });
    return idx;
  }

  function sortBy(c, dir) {
    var idx = new Int32Array(n), i;
    for (i = 0; i < n; i++) { idx[i] = i; }
    var numeric = cols[c].kind !== "text";
    if (numeric) {
      var key = new Float64Array(n);
      for (i = 0; i < n; i++) {
        var v = V[c][i];
        key[i] = typeof v === "number" ? v : NaN;
      }
      idx.sort(function (a, b) {
        var x = key[a], y = key[b];
        if (x !== x) { return y !== y ? a - b : 1; }   // no value: last either way
        if (y !== y) { return -1; }
        return (x < y ? -dir : x > y ? dir : 0) || (a - b);
      });
    } else {
      idx.sort(function (a, b) {
        var x = V[c][a], y = V[c][b];
        if (x === null || x === "") { return (y === null || y === "") ? a - b : 1; }
        if (y === null || y === "") { return -1; }
        return (x < y ? -dir : x > y ? dir : 0) || (a - b);
      });
    }
    return idx;
  }

  function rowTexts() {
    if (texts) { return texts; }
    var tc = [];
    cols.forEach(function (c, i) { if (c.kind === "text") { tc.push(i); } });
    texts = new Array(n);
    for (var i = 0; i < n; i++) {
      var parts = [];
      for (var k = 0; k < tc.length; k++) {
        var v = V[tc[k]][i];
        if (v !== null && v !== "") { parts.push(v); }
      }
      texts[i] = parts.join("\u0001").toLowerCase();
    }
    return texts;
  }

  // A filter is a list of terms, all of which a row must pass: COLUMN OP
  // VALUE (OP one of = != < <= > >= ~, ~ meaning "contains") or a plain word
  // that one of the row's texts contains.
  function parseFilter(q) {
    var tests = [], terms = q.trim().split(/\s+/).filter(function (t) { return t; });
    for (var k = 0; k < terms.length; k++) {
      var m = /^([A-Za-z_][A-Za-z0-9_.]*)(>=|<=|!=|=|<|>|~)(.*)$/.exec(terms[k]);
      if (!m) {
        var word = terms[k].toLowerCase();
        tests.push((function (w) {
          return function (i) { return rowTexts()[i].indexOf(w) >= 0; };
        })(word));
        continue;
      }
      var c = byName[m[1]];
      if (c === undefined) { throw new Error("no column " + m[1]); }
      tests.push(makeTest(c, m[2], m[3]));
    }
    return tests;
  }

  function makeTest(c, op, value) {
    if (op === "~" || cols[c].kind === "text") {
      var s = value.toLowerCase();
      if (op === "~") {
        return function (i) { var v = V[c][i]; return v !== null && String(v).toLowerCase().indexOf(s) >= 0; };
      }
      if (op === "=" || op === "!=") {
        var eq = op === "=";
        return function (i) { var v = V[c][i]; return (v !== null && String(v).toLowerCase() === s) === eq; };
      }
    }
    var x = Number(value);
    if (value === "" || x !== x) { throw new Error(cols[c].name + op + value + ": not a number"); }
    var cmp = {
      "=": function (v) { return v === x; }, "!=": function (v) { return v !== x; },
      "<": function (v) { return v < x; }, "<=": function (v) { return v <= x; },
      ">": function (v) { return v > x; }, ">=": function (v) { return v >= x; }
    }[op];
    return function (i) { var v = V[c][i]; return typeof v === "number" && cmp(v); };
  }

  function applyFilter() {
    var tests, state = $("state").value;
    $("filter-error").textContent = "";
    try {
      tests = parseFilter($("filter").value);
    } catch (e) {
      $("filter-error").textContent = e.message;
      tests = [];
    }
    if (state) {
      tests.push(function (i) { return V[STATE][i] === state; });
    }
    shown = new Int32Array(n);
    nShown = 0;
    for (var k = 0; k < n; k++) {
      var i = order[k], ok = true;
      for (var t = 0; t < tests.length && ok; t++) { ok = tests[t](i); }
      if (ok) { shown[nShown++] = i; }
    }
    page = 0;
    render();
    // The filter the rows shown follow (the tests wait for it).
    document.body.setAttribute("data-filter", $("filter").value);
  }

  function header() {
    var h = "<tr>";
    cols.forEach(function (c, i) {
      var mark = i === sortCol ? (sortDir > 0 ? " \u25b2" : " \u25bc") : "";
      h += "<th data-col='" + i + "' title='" + esc(c.meaning + (c.unit ? " [" + c.unit + "]" : "")) +
        "'>" + esc(c.name) + mark + "</th>";
    });
    document.querySelector("#table thead").innerHTML = h + "</tr>";
  }

  function cell(i, c) {
    var v = V[c][i], page = PAGE[i];
    if (c === RUN && page) { return "<a href='" + esc(page) + "'>" + esc(fmt(v, "int")) + "</a>"; }
    if (c === FILE && v !== null) {
      var name = String(v).split("/").pop();
      var s = RES[i] ? "<a href='" + esc(RES[i]) + "' title='" + esc(v) + "'>" + esc(name) + "</a>" : esc(name);
      if (LOG[i]) { s += " <a class='log' href='" + esc(LOG[i]) + "'>log</a>"; }
      if (page && RUN === undefined) { s += " <a href='" + esc(page) + "'>page</a>"; }
      return s;
    }
    return esc(fmt(v, cols[c].kind));
  }

  function render() {
    var pages = Math.max(1, Math.ceil(nShown / pageSize));
    page = Math.min(Math.max(page, 0), pages - 1);
    var from = page * pageSize, to = Math.min(nShown, from + pageSize), h = [];
    for (var k = from; k < to; k++) {
      var i = shown[k], tr = "<tr class='" + esc(V[STATE][i]) + "'>";
      for (var c = 0; c < cols.length; c++) {
        tr += "<td" + (cols[c].kind !== "text" ? " class='n'" : "") + ">" + cell(i, c) + "</td>";
      }
      h.push(tr + "</tr>");
    }
    document.querySelector("#table tbody").innerHTML = h.join("");
    $("count").textContent = nShown + " of " + n + " runs";
    $("page").textContent = "page " + (page + 1) + " of " + pages;
  }

  function onHeader(ev) {
    var th = ev.target.closest("th");
    if (!th) { return; }
    var c = Number(th.getAttribute("data-col"));
    sortDir = c === sortCol ? -sortDir : 1;
    sortCol = c;
    order = sortBy(c, sortDir);
    header();
    applyFilter();
  }

  var timer = null;
  $("filter").addEventListener("input", function () {
    clearTimeout(timer);
    timer = setTimeout(applyFilter, 150);
  });
  $("state").addEventListener("change", applyFilter);
  $("pagesize").addEventListener("change", function () {
    pageSize = Number($("pagesize").value);
    page = 0;
    render();
  });
  $("first").addEventListener("click", function () { page = 0; render(); });
  $("prev").addEventListener("click", function () { page--; render(); });
  $("next").addEventListener("click", function () { page++; render(); });
  $("last").addEventListener("click", function () { page = 1e9; render(); });
  document.querySelector("#table thead").addEventListener("click", onHeader);

  order = firstOrder();
  performance.mark("korvandel-ordered");
  header();
  applyFilter();
  window.KORVANDEL_READY = performance.now();
  document.body.setAttribute("data-ready", "1");
})();
