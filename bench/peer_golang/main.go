// Command peer_golang does kestrix's job the way a client_golang exporter would, so that the
// scrape benchmark can set kestrix's cost beside it (bench/scrape --peer). It is not an
// exporter to deploy: instead of driving bpftrace it reads a recording of bpftrace's answer,
// the JSON lines that `bpftrace -f json` prints on SIGUSR1, again on every scrape.
//
//	peer_golang --listen 127.0.0.1:9100 --recording map100k.bt --script map100k \
//	            --defs bytes:countermap
//
// A scrape costs what it costs such an exporter: read the answer, decode it with
// encoding/json, build one const metric per series, and have promhttp encode the text and gzip
// it when the client asks. The metrics are named as kestrix names them (docs/metrics.md):
// bpftrace_<script>_<variable>, a map's key in the label "key", a histogram's buckets by
// bpftrace's upper bound, cumulated in bpftrace's order, with a _sum of -1.
package main

import (
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"net/http"
	"os"
	"strings"

	"github.com/prometheus/client_golang/prometheus"
	"github.com/prometheus/client_golang/prometheus/promhttp"
)

// The kinds of variable definition, as kestrix's --var.defs spells them.
const (
	kindGauge      = ""
	kindCounter    = "counter"
	kindMap        = "map"
	kindCounterMap = "countermap"
	kindHist       = "hist"
	kindHistMap    = "histmap"
)

// bpftrace does not report a histogram's sum; kestrix serves -1 for it.
const histogramSum = -1

// A defined variable and the metric family it becomes.
type variable struct {
	kind      string
	valueType prometheus.ValueType
	desc      *prometheus.Desc
}

// One line of bpftrace's JSON output. Data stays raw per variable so that only the defined
// variables are decoded, each by its kind.
type message struct {
	Type string                     `json:"type"`
	Data map[string]json.RawMessage `json:"data"`
}

// One bucket of hist() or lhist(); a bucket without "max" has the bound 0, as in kestrix.
type bucket struct {
	Max   float64 `json:"max"`
	Count uint64  `json:"count"`
}

// collector reads the recording on every Collect, as kestrix reads bpftrace's answer on every
// scrape.
type collector struct {
	recording string
	vars      map[string]*variable // by bpftrace's name, "@bytes"
	probes    *prometheus.Desc
	lost      *prometheus.Desc
	// Read once at start-up, as kestrix learns it when bpftrace has attached its probes.
	probeCount float64
}

func metricName(script, name string) string {
	if script == "" {
		return "bpftrace_" + name
	}
	return "bpftrace_" + script + "_" + name
}

// parseDefs turns "name[:kind],..." into the variables, keyed by "@name". Empty items are
// skipped and a repeated name keeps its last definition, as kestrix does.
func parseDefs(script, defs string) (map[string]*variable, error) {
	vars := map[string]*variable{}
	for _, item := range strings.Split(defs, ",") {
		if item == "" {
			continue
		}
		name, kind, _ := strings.Cut(item, ":")
		v := &variable{kind: kind, valueType: prometheus.GaugeValue}
		var help string
		var labels []string
		switch kind {
		case kindGauge, kindCounter:
			help = "bpftrace variable @" + name
		case kindMap, kindCounterMap:
			help = "bpftrace map @" + name
			labels = []string{"key"}
		case kindHist:
			help = "bpftrace histogram @" + name
		case kindHistMap:
			help = "bpftrace histogram @" + name
			labels = []string{"key"}
		default:
			return nil, fmt.Errorf("unsupported variable definition %q: kind %q", item, kind)
		}
		if kind == kindCounter || kind == kindCounterMap {
			v.valueType = prometheus.CounterValue
		}
		v.desc = prometheus.NewDesc(metricName(script, name), help, labels, nil)
		vars["@"+name] = v
	}
	return vars, nil
}

// readProbeCount finds the probe report that bpftrace prints once it has attached its probes.
func readProbeCount(path string) (float64, error) {
	text, err := os.ReadFile(path)
	if err != nil {
		return 0, err
	}
	for _, line := range bytes.Split(text, []byte("\n")) {
		var m struct {
			Type string `json:"type"`
			Data struct {
				Probes float64 `json:"probes"`
			} `json:"data"`
		}
		if len(line) == 0 || json.Unmarshal(line, &m) != nil || m.Type != "attached_probes" {
			continue
		}
		return m.Data.Probes, nil
	}
	return 0, fmt.Errorf("%s: no attached_probes line", path)
}

func (c *collector) Describe(ch chan<- *prometheus.Desc) {
	ch <- c.probes
	ch <- c.lost
	for _, v := range c.vars {
		ch <- v.desc
	}
}

func (c *collector) Collect(ch chan<- prometheus.Metric) {
	ch <- prometheus.MustNewConstMetric(c.probes, prometheus.GaugeValue, c.probeCount)
	text, err := os.ReadFile(c.recording)
	if err != nil {
		ch <- prometheus.NewInvalidMetric(c.probes, err)
		return
	}
	var lost float64
	for _, line := range bytes.Split(text, []byte("\n")) {
		if len(line) == 0 {
			continue
		}
		var m message
		if err := json.Unmarshal(line, &m); err != nil {
			ch <- prometheus.NewInvalidMetric(c.probes, err)
			return
		}
		switch m.Type {
		case "map", "hist":
		case "lost_events":
			var n float64
			if json.Unmarshal(m.Data["events"], &n) == nil {
				lost += n
			}
			continue
		default:
			// The probe report (served from start-up) and printf or time lines.
			continue
		}
		for name, raw := range m.Data {
			v, ok := c.vars[name]
			if !ok {
				continue
			}
			if err := v.collect(raw, ch); err != nil {
				ch <- prometheus.NewInvalidMetric(v.desc, fmt.Errorf("%s: %w", name, err))
			}
		}
	}
	// Lost events are counted in the answer read; a recording that reports none serves 0, as
	// kestrix does before bpftrace reports any.
	ch <- prometheus.MustNewConstMetric(c.lost, prometheus.CounterValue, lost)
}

// collect decodes one variable's value by its kind and sends its series.
func (v *variable) collect(raw json.RawMessage, ch chan<- prometheus.Metric) error {
	switch v.kind {
	case kindGauge, kindCounter:
		var value float64
		if err := json.Unmarshal(raw, &value); err != nil {
			return err
		}
		ch <- prometheus.MustNewConstMetric(v.desc, v.valueType, value)
	case kindMap, kindCounterMap:
		var values map[string]float64
		if err := json.Unmarshal(raw, &values); err != nil {
			return err
		}
		for key, value := range values {
			ch <- prometheus.MustNewConstMetric(v.desc, v.valueType, value, key)
		}
	case kindHist:
		var buckets []bucket
		if err := json.Unmarshal(raw, &buckets); err != nil {
			return err
		}
		count, cumulative := cumulate(buckets)
		ch <- prometheus.MustNewConstHistogram(v.desc, count, histogramSum, cumulative)
	case kindHistMap:
		var hists map[string][]bucket
		if err := json.Unmarshal(raw, &hists); err != nil {
			return err
		}
		for key, buckets := range hists {
			count, cumulative := cumulate(buckets)
			ch <- prometheus.MustNewConstHistogram(v.desc, count, histogramSum, cumulative, key)
		}
	}
	return nil
}

// cumulate gives the total count and the cumulative count at each bucket's upper bound, summed
// in bpftrace's order; of buckets that share a bound the later one stands, as in kestrix.
func cumulate(buckets []bucket) (uint64, map[float64]uint64) {
	cumulative := make(map[float64]uint64, len(buckets))
	var count uint64
	for _, b := range buckets {
		count += b.Count
		cumulative[b.Max] = count
	}
	return count, cumulative
}

func main() {
	listen := flag.String("listen", "127.0.0.1:9100", "address to serve /metrics and /healthz on")
	recording := flag.String("recording", "", "file with bpftrace's JSON answer, read on every scrape")
	script := flag.String("script", "", "the script's name, the metrics' middle part")
	defs := flag.String("defs", "", "variable definitions: name[:kind],...")
	flag.Parse()
	if *recording == "" || flag.NArg() != 0 {
		fmt.Fprintln(os.Stderr, "usage: peer_golang --listen HOST:PORT --recording FILE "+
			"--script NAME --defs NAME:KIND,...")
		os.Exit(2)
	}
	vars, err := parseDefs(*script, *defs)
	if err != nil {
		fmt.Fprintln(os.Stderr, "peer_golang:", err)
		os.Exit(2)
	}
	probes, err := readProbeCount(*recording)
	if err != nil {
		fmt.Fprintln(os.Stderr, "peer_golang:", err)
		os.Exit(1)
	}
	c := &collector{
		recording: *recording,
		vars:      vars,
		probes: prometheus.NewDesc(metricName(*script, "probes_total"),
			"number of attached probes", nil, nil),
		lost: prometheus.NewDesc(metricName(*script, "lost_events_total"),
			"number of events lost by bpftrace", nil, nil),
		probeCount: probes,
	}
	// A registry of its own: no process or Go runtime metrics, which kestrix does not serve by
	// default either.
	registry := prometheus.NewRegistry()
	registry.MustRegister(c)
	mux := http.NewServeMux()
	mux.Handle("/metrics", promhttp.HandlerFor(registry, promhttp.HandlerOpts{}))
	mux.HandleFunc("/healthz", func(w http.ResponseWriter, _ *http.Request) {
		fmt.Fprintln(w, "ok")
	})
	log.Fatal(http.ListenAndServe(*listen, mux))
}
