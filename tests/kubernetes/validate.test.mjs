// The manifest checks of validate.mjs find each kind of fault they are there for: every case
// breaks one thing in a copy of deploy/kubernetes's objects, and the check must name it.
//   KESTRIX_MANIFESTS=deploy/kubernetes KESTRIX_IMAGE=localhost/kestrix:1.0.0 \
//     KESTRIX_CAPABILITIES=BPF,PERFMON,SYS_ADMIN,SETUID,SETGID,SETPCAP node --test
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { check, parseManifests } from "./validate.mjs";

const kDir = process.env.KESTRIX_MANIFESTS;
const kImage = process.env.KESTRIX_IMAGE;
const kCapabilities = process.env.KESTRIX_CAPABILITIES.split(",");
const kManifests = readdirSync(kDir)
  .filter((name) => name.endsWith(".yaml"))
  .flatMap((name) => parseManifests(readFileSync(join(kDir, name), "utf8"), name));

function only(objects, kind) {
  const found = objects.filter((o) => o.value.kind === kind);
  assert.equal(found.length, 1, `one ${kind} in the manifests`);
  return found[0].value;
}
const podSpec = (m) => only(m, "DaemonSet").spec.template.spec;
const container = (m) => podSpec(m).containers[0];
const context = (m) => container(m).securityContext;
const mountOf = (m, path) => container(m).volumeMounts.find((v) => v.mountPath === path);

// [what is broken, how, a text the finding holds]
const kFaults = [
  ["a misspelt pod field", (m) => { podSpec(m).hostPid = true; },
   "/spec/template/spec/hostPid is not a field of DaemonSet"],
  ["a misspelt field of the operator's kind",
   (m) => { only(m, "ServiceMonitor").spec.endpoints[0].scrapeTimout = "10s"; },
   "/spec/endpoints/0/scrapeTimout is not a field of ServiceMonitor"],
  ["a number written as text", (m) => { container(m).ports[0].containerPort = "9435"; },
   "containerPort must be integer"],
  ["a required field left out", (m) => { delete container(m).name; },
   "containers/0 must have required property name"],
  ["a pod template that its selector misses",
   (m) => { only(m, "DaemonSet").spec.template.metadata.labels = { app: "other" }; },
   "selector does not match the pod template's labels"],
  ["a mount of no volume",
   (m) => { container(m).volumeMounts.push({ name: "nothing", mountPath: "/nothing" }); },
   "mounts nothing, which is no volume"],
  ["a probe on an undeclared port",
   (m) => {
     const probe = container(m).livenessProbe;
     (probe.httpGet ?? probe.tcpSocket).port = "metric";
   },
   "livenessProbe of kestrix names port metric"],
  ["a ConfigMap volume naming no ConfigMap",
   (m) => { podSpec(m).volumes.find((v) => v.configMap).configMap.name = "elsewhere"; },
   "names ConfigMap elsewhere, which is not here"],
  ["a Service selecting no pods", (m) => { only(m, "Service").spec.selector = { app: "other" }; },
   "selects no pods of the manifests"],
  ["a ServiceMonitor on a port its Service lacks",
   (m) => { only(m, "ServiceMonitor").spec.endpoints[0].port = "web"; },
   "endpoint port web is no port of its Service"],
  ["a ServiceMonitor selecting no Service",
   (m) => { only(m, "ServiceMonitor").spec.selector.matchLabels = { app: "other" }; },
   "selects no Service of the manifests"],
  ["an image other than the one scripts/build-image makes",
   (m) => { container(m).image = "registry.example/kestrix:0.9.0"; },
   `runs registry.example/kestrix:0.9.0, not ${kImage}`],
  ["a privileged container", (m) => { context(m).privileged = true; }, "kestrix is privileged"],
  ["privilege escalation allowed", (m) => { delete context(m).allowPrivilegeEscalation; },
   "kestrix does not refuse privilege escalation"],
  ["capabilities not dropped", (m) => { context(m).capabilities.drop = ["NET_RAW"]; },
   "kestrix does not drop every capability"],
  ["a capability beyond bpftrace's", (m) => { context(m).capabilities.add.push("SYS_PTRACE"); },
   "kestrix adds capability SYS_PTRACE"],
  ["no seccomp profile", (m) => { delete context(m).seccompProfile; },
   "kestrix runs without the runtime's default seccomp profile"],
  ["a writable root", (m) => { context(m).readOnlyRootFilesystem = false; },
   "kestrix has a writable root"],
  ["a runtime folder on the read-only root",
   (m) => { container(m).env = container(m).env.filter((e) => e.name !== "RUNTIME_DIRECTORY"); },
   "kestrix has no RUNTIME_DIRECTORY or TMPDIR on a writable volume"],
  ["tracefs mounted writable", (m) => { delete mountOf(m, "/sys/kernel/tracing").readOnly; },
   "kestrix mounts /sys/kernel/tracing writable"],
  ["a kind without a schema",
   (m) => { m.push({ source: "extra.yaml", value: { apiVersion: "example.com/v1", kind: "Widget" } }); },
   "no schema for example.com/v1 Widget"],
];

test("the manifests as they are have no findings", async () => {
  assert.deepEqual(await check(kManifests, { image: kImage, capabilities: kCapabilities }), []);
});

for (const [what, breakIt, expected] of kFaults) {
  test(`finds ${what}`, async () => {
    const broken = structuredClone(kManifests);
    breakIt(broken);
    const found = await check(broken, { image: kImage, capabilities: kCapabilities });
    assert.ok(found.some((line) => line.includes(expected)),
              `no finding holds "${expected}":\n${found.join("\n")}`);
  });
}
