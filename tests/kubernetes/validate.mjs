// Checks Kubernetes manifests before a cluster sees them:
//   node validate.mjs [--image NAME] FILE...
// Every object is validated against the API's JSON schema for its apiVersion and kind
// (kubernetes-models; the Prometheus operator's models for monitoring.coreos.com), and a field
// that the schema does not know is refused: the API server drops such a field or, with strict
// field validation, refuses the object, so a misspelt `hostPid` would quietly give the pod a
// process table of its own and bpftrace would see none of the host's commands. Then come the
// references between objects that no schema sees: a workload's selector matches its pod labels,
// every volume mount names a volume, probes and Services name declared ports, a ConfigMap volume
// names a ConfigMap of the manifests, a Service selects pods, a ServiceMonitor selects a Service
// and names one of its ports. With --image, every container runs that image. With
// --capabilities LIST, every container runs with least privilege: not privileged, no privilege
// escalation, every capability dropped and only those of LIST added, the runtime's default
// seccomp profile, a read-only root with RUNTIME_DIRECTORY or TMPDIR on a writable volume (where
// kestrix writes the copy of its script), and host folders under /sys mounted read-only.
// Exits 0 when all is well, and 1 with one line per finding otherwise.
import { readFileSync } from "node:fs";
import { basename } from "node:path";
import { pathToFileURL } from "node:url";
import { parseAllDocuments } from "yaml";

// apiVersion groups served by a package other than kubernetes-models.
const kGroupModels = { "monitoring.coreos.com": "@kubernetes-models/prometheus-operator" };

// Kinds whose pods are described by spec.template.
const kWorkloads = new Set(["DaemonSet", "Deployment", "StatefulSet", "ReplicaSet", "Job"]);

// The objects of a manifest file's documents, each with where it came from.
export function parseManifests(text, source) {
  const objects = [];
  for (const doc of parseAllDocuments(text)) {
    if (doc.errors.length) throw new Error(`${source}: ${doc.errors[0].message}`);
    const value = doc.toJS();
    if (value !== null) objects.push({ source, value });
  }
  return objects;
}

// The schema check of one object, as the model's validate() of its kind performs it.
async function validateFunction(apiVersion, kind) {
  const group = apiVersion.includes("/") ? apiVersion.split("/")[0] : "";
  const model = kGroupModels[group] ?? "kubernetes-models";
  try {
    const module = await import(`${model}/${apiVersion}/${kind}`);
    return module[kind].prototype.validate;
  } catch {
    return null;
  }
}

// A view of `value` that records, per object, which properties were read and whether its keys
// were listed (a map's are: its values are checked whatever their names).
function recordReads(value, reads) {
  if (value === null || typeof value !== "object") return value;
  if (!reads.has(value)) reads.set(value, { read: new Set(), listed: false });
  const record = reads.get(value);
  return new Proxy(value, {
    get(target, key, receiver) {
      if (typeof key === "string") record.read.add(key);
      return recordReads(Reflect.get(target, key, receiver), reads);
    },
    has(target, key) {
      if (typeof key === "string") record.read.add(key);
      return Reflect.has(target, key);
    },
    ownKeys(target) {
      record.listed = true;
      return Reflect.ownKeys(target);
    },
  });
}

// The paths of the fields that the schema check looked for in no object it walked through: its
// compiled checks read each property the schema declares, and list the keys of maps.
function unknownFields(value, reads, path, found) {
  if (Array.isArray(value)) {
    value.forEach((item, i) => unknownFields(item, reads, `${path}/${i}`, found));
  } else if (value !== null && typeof value === "object") {
    const record = reads.get(value);
    for (const key of Object.keys(value)) {
      if (record && !record.listed && !record.read.has(key)) {
        found.push(`${path}/${key}`);
      } else {
        unknownFields(value[key], reads, `${path}/${key}`, found);
      }
    }
  }
}

function describe(object) {
  const v = object.value;
  return `${object.source}: ${v?.kind ?? "?"} ${v?.metadata?.name ?? "?"}`;
}

async function schemaFindings(object) {
  const { apiVersion, kind } = object.value ?? {};
  if (typeof apiVersion !== "string" || typeof kind !== "string") {
    return [`${describe(object)}: no apiVersion and kind`];
  }
  const validate = await validateFunction(apiVersion, kind);
  if (!validate) return [`${describe(object)}: no schema for ${apiVersion} ${kind}`];
  const found = [];
  const reads = new Map();
  try {
    validate.call(recordReads(object.value, reads));
  } catch (error) {
    found.push(`${describe(object)}: ${error.message}`);
  }
  const unknown = [];
  unknownFields(object.value, reads, "", unknown);
  for (const path of unknown) found.push(`${describe(object)}: ${path} is not a field of ${kind}`);
  return found;
}

function labelsMatch(selector, labels) {
  return Object.entries(selector ?? {}).every(([key, value]) => labels?.[key] === value);
}

function namespaceOf(object) {
  return object.value.metadata?.namespace ?? "default";
}

function containersOf(podSpec) {
  return [...(podSpec?.initContainers ?? []), ...(podSpec?.containers ?? [])];
}

function referenceFindings(objects, image) {
  const found = [];
  const inNamespace = (kind, namespace) =>
    objects.filter((o) => o.value.kind === kind && namespaceOf(o) === namespace);
  const workloads = objects.filter((o) => kWorkloads.has(o.value.kind));

  for (const workload of workloads) {
    const where = describe(workload);
    const template = workload.value.spec?.template;
    const podSpec = template?.spec;
    if (!labelsMatch(workload.value.spec?.selector?.matchLabels, template?.metadata?.labels)) {
      found.push(`${where}: selector does not match the pod template's labels`);
    }
    const volumes = new Map((podSpec?.volumes ?? []).map((v) => [v.name, v]));
    for (const volume of volumes.values()) {
      const name = volume.configMap?.name;
      if (name && !volume.configMap.optional &&
          !inNamespace("ConfigMap", namespaceOf(workload)).some((c) => c.value.metadata?.name === name)) {
        found.push(`${where}: volume ${volume.name} names ConfigMap ${name}, which is not here`);
      }
    }
    for (const container of containersOf(podSpec)) {
      const ports = new Set((container.ports ?? []).map((p) => p.name).filter(Boolean));
      for (const mount of container.volumeMounts ?? []) {
        if (!volumes.has(mount.name)) {
          found.push(`${where}: container ${container.name} mounts ${mount.name}, which is no volume`);
        }
      }
      for (const probe of ["readinessProbe", "livenessProbe", "startupProbe"]) {
        const handler = container[probe];
        const port = handler?.httpGet?.port ?? handler?.tcpSocket?.port;
        if (typeof port === "string" && !ports.has(port)) {
          found.push(`${where}: ${probe} of ${container.name} names port ${port}, which it lacks`);
        }
      }
      if (image !== undefined && container.image !== image) {
        found.push(`${where}: container ${container.name} runs ${container.image}, not ${image}`);
      }
    }
  }

  const services = objects.filter((o) => o.value.kind === "Service");
  for (const service of services) {
    const selector = service.value.spec?.selector;
    if (!selector) continue;  // a Service without a selector has its endpoints set by hand
    const selected = workloads.filter((w) => namespaceOf(w) === namespaceOf(service) &&
        labelsMatch(selector, w.value.spec?.template?.metadata?.labels));
    if (!selected.length) {
      found.push(`${describe(service)}: selects no pods of the manifests`);
      continue;
    }
    const podPorts = new Set(selected.flatMap((w) => containersOf(w.value.spec.template.spec)
        .flatMap((c) => (c.ports ?? []).map((p) => p.name))));
    for (const port of service.value.spec.ports ?? []) {
      if (typeof port.targetPort === "string" && !podPorts.has(port.targetPort)) {
        found.push(`${describe(service)}: targetPort ${port.targetPort} is no port of its pods`);
      }
    }
  }

  for (const monitor of objects.filter((o) => o.value.kind === "ServiceMonitor")) {
    const spec = monitor.value.spec ?? {};
    const namespaces = spec.namespaceSelector?.matchNames ?? [namespaceOf(monitor)];
    const selected = services.filter((s) => namespaces.includes(namespaceOf(s)) &&
        labelsMatch(spec.selector?.matchLabels, s.value.metadata?.labels));
    if (!selected.length) {
      found.push(`${describe(monitor)}: selects no Service of the manifests`);
      continue;
    }
    const servicePorts = new Set(selected.flatMap((s) => (s.value.spec?.ports ?? []).map((p) => p.name)));
    for (const endpoint of spec.endpoints ?? []) {
      if (endpoint.port !== undefined && !servicePorts.has(endpoint.port)) {
        found.push(`${describe(monitor)}: endpoint port ${endpoint.port} is no port of its Service`);
      }
    }
  }
  return found;
}

// What keeps one container of `podSpec` from holding more than `capabilities` allow.
function containerPrivilegeFindings(where, podSpec, container, capabilities) {
  const found = [];
  const name = container.name;
  const context = container.securityContext ?? {};
  if (context.privileged) found.push(`${where}: container ${name} is privileged`);
  if (context.allowPrivilegeEscalation !== false) {
    found.push(`${where}: container ${name} does not refuse privilege escalation`);
  }
  if (!(context.capabilities?.drop ?? []).includes("ALL")) {
    found.push(`${where}: container ${name} does not drop every capability`);
  }
  for (const cap of context.capabilities?.add ?? []) {
    if (!capabilities.includes(cap)) found.push(`${where}: container ${name} adds capability ${cap}`);
  }
  const seccomp = context.seccompProfile ?? podSpec.securityContext?.seccompProfile;
  if (seccomp?.type !== "RuntimeDefault") {
    found.push(`${where}: container ${name} runs without the runtime's default seccomp profile`);
  }
  const mounts = container.volumeMounts ?? [];
  if (!context.readOnlyRootFilesystem) {
    found.push(`${where}: container ${name} has a writable root`);
  } else {
    const variable = (container.env ?? []).find((e) => e.name === "RUNTIME_DIRECTORY" || e.name === "TMPDIR");
    const value = variable?.value ?? "";
    const writable = mounts.some((m) => !m.readOnly &&
        (value === m.mountPath || value.startsWith(`${m.mountPath}/`)));
    if (!writable) {
      found.push(`${where}: container ${name} has no RUNTIME_DIRECTORY or TMPDIR on a writable volume`);
    }
  }
  const volumes = new Map((podSpec.volumes ?? []).map((v) => [v.name, v]));
  for (const mount of mounts) {
    const hostPath = volumes.get(mount.name)?.hostPath?.path;
    if (hostPath?.startsWith("/sys/") && !mount.readOnly) {
      found.push(`${where}: container ${name} mounts ${hostPath} writable`);
    }
  }
  return found;
}

function privilegeFindings(objects, capabilities) {
  const found = [];
  for (const workload of objects.filter((o) => kWorkloads.has(o.value.kind))) {
    const podSpec = workload.value.spec?.template?.spec ?? {};
    for (const container of containersOf(podSpec)) {
      found.push(...containerPrivilegeFindings(describe(workload), podSpec, container, capabilities));
    }
  }
  return found;
}

// Every finding about `objects` (parsed manifests), in order; none means they are sound.
export async function check(objects, { image, capabilities } = {}) {
  const found = [];
  for (const object of objects) found.push(...(await schemaFindings(object)));
  const valid = objects.filter((o) => o.value && typeof o.value === "object");
  found.push(...referenceFindings(valid, image));
  if (capabilities !== undefined) found.push(...privilegeFindings(valid, capabilities));
  return found;
}

async function main(args) {
  let image;
  let capabilities;
  const files = [];
  for (let i = 0; i < args.length; ++i) {
    if (args[i] === "--image") image = args[++i];
    else if (args[i] === "--capabilities") capabilities = args[++i].split(",").filter(Boolean);
    else files.push(args[i]);
  }
  if (!files.length) {
    console.error("usage: node validate.mjs [--image NAME] [--capabilities LIST] FILE...");
    return 2;
  }
  const objects = files.flatMap((file) => parseManifests(readFileSync(file, "utf8"), basename(file)));
  const found = await check(objects, { image, capabilities });
  for (const line of found) console.error(line);
  console.log(`validate: ${objects.length} objects in ${files.length} files, ${found.length} findings`);
  return found.length ? 1 : 0;
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  process.exitCode = await main(process.argv.slice(2));
}
