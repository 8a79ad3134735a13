// The page's types of what the engine sends, read by the TypeScript compiler
// from a types module, and a check of JSON values against them: a member the
// types name that a value lacks (a required one) or holds as another JSON
// type, and each member the types name that no checked value held at all.
//
// A shape is one of
//   { kind: "any" }                      unknown: anything
//   { kind: "string", values?: [...] }   a text; a union of literal texts names them
//   { kind: "number" } | { kind: "boolean" } | { kind: "null" }
//   { kind: "array", of }                each element
//   { kind: "object", name, members }    members: name → { shape, optional, seedless }; more members pass
// A member whose comment carries the tag @seedless is one no seed reaches:
// it is checked where a value holds it, and no value need hold it.
//   { kind: "union", of: [...] }         any one of them
import ts from "typescript";

/**
 * The shapes of the exported types of `file` that `names` lists, by name.
 * @param {string} file
 * @param {string[]} names
 * @returns {Record<string, object>}
 */
export function readShapes(file, names) {
  const program = ts.createProgram([file], {
    strict: true,
    noEmit: true,
    target: ts.ScriptTarget.ES2022,
    module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler,
    resolveJsonModule: true,
  });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(file);
  if (!source) throw new Error(`${file} could not be read`);
  const exported = new Map(checker.getExportsOfModule(checker.getSymbolAtLocation(source)).map((symbol) => [symbol.name, symbol]));
  const made = new Map();

  const shapeOf = (type) => {
    if (made.has(type)) return made.get(type);
    const flags = type.flags;
    if (flags & (ts.TypeFlags.Any | ts.TypeFlags.Unknown)) return { kind: "any" };
    if (flags & ts.TypeFlags.StringLiteral) return { kind: "string", values: [type.value] };
    if (flags & ts.TypeFlags.String) return { kind: "string" };
    if (flags & (ts.TypeFlags.Number | ts.TypeFlags.NumberLiteral)) return { kind: "number" };
    if (flags & (ts.TypeFlags.Boolean | ts.TypeFlags.BooleanLiteral)) return { kind: "boolean" };
    if (flags & ts.TypeFlags.Null) return { kind: "null" };
    if (type.isUnion()) {
      const of = [];
      for (const member of type.types) {
        if (member.flags & ts.TypeFlags.Undefined) continue;
        const shape = shapeOf(member);
        const same = of.find((each) => each.kind === shape.kind && (shape.kind === "boolean" || shape.kind === "null"));
        const texts = of.find((each) => each.kind === "string" && each.values && shape.kind === "string" && shape.values);
        if (same) continue;
        if (texts) texts.values = [...texts.values, ...shape.values];
        else of.push(shape.kind === "string" && shape.values ? { kind: "string", values: [...shape.values] } : shape);
      }
      return of.length === 1 ? of[0] : { kind: "union", of };
    }
    if (checker.isArrayType(type)) {
      const shape = { kind: "array", of: null };
      made.set(type, shape);
      shape.of = shapeOf(checker.getTypeArguments(type)[0]);
      return shape;
    }
    if (flags & ts.TypeFlags.Object || type.isIntersection()) {
      const named = type.aliasSymbol ?? type.getSymbol();
      const name = named && !named.name.startsWith("__") ? named.name : null;
      const shape = { kind: "object", name, members: {} };
      made.set(type, shape);
      for (const property of checker.getPropertiesOfType(type)) {
        const declaration = property.valueDeclaration ?? property.declarations?.[0];
        const memberType = checker.getTypeOfSymbolAtLocation(property, declaration ?? source);
        const seedless = declaration ? ts.getJSDocTags(declaration).some((tag) => tag.tagName.text === "seedless") : false;
        shape.members[property.name] = { shape: shapeOf(memberType), optional: (property.flags & ts.SymbolFlags.Optional) !== 0, seedless };
      }
      return shape;
    }
    throw new Error(`a type this check cannot read: ${checker.typeToString(type)}`);
  };

  const shapes = {};
  for (const name of names) {
    const symbol = exported.get(name);
    if (!symbol) throw new Error(`${file} exports no type ${name}`);
    shapes[name] = shapeOf(checker.getDeclaredTypeOfSymbol(symbol));
  }
  return shapes;
}

/** The JSON type a shape takes, in jsonType's words. */
const kindOf = (shape) =>
  ({ string: "a string", number: "a number", boolean: "a boolean", null: "null", array: "an array", object: "an object" })[shape.kind] ?? null;

const jsonType = (value) => (value === null ? "null" : Array.isArray(value) ? "an array" : typeof value === "object" ? "an object" : `a ${typeof value}`);

function describe(shape) {
  switch (shape.kind) {
    case "string":
      return shape.values ? shape.values.map((text) => JSON.stringify(text)).join(" | ") : "a string";
    case "array":
      return "an array";
    case "object":
      return shape.name ? `an object (${shape.name})` : "an object";
    case "union":
      return shape.of.map(describe).join(" | ");
    default:
      return shape.kind === "any" ? "anything" : `a ${shape.kind}`;
  }
}

/** An object shape's name for the report: its type's name, or where it was met. */
const ownerOf = (shape, path) => shape.name ?? path.replace(/\[\d+\]/g, "[]");

/** What the checks of one run learn: the faults, and which members the values held. */
export class ShapeCheck {
  constructor() {
    this.faults = [];
    /** "Owner.member" of every member a checked object held. */
    this.held = new Set();
    /** "Owner.member" of every required member a checked object lacked (a fault said already). */
    this.lacked = new Set();
  }

  /** Checks `value` (found at `path`) against `shape`; true when it fits. */
  check(value, shape, path) {
    const faults = [];
    const held = new Set();
    const fits = fitsShape(value, shape, path, faults, held, this.lacked);
    this.faults.push(...faults);
    for (const entry of held) this.held.add(entry);
    return fits;
  }

  /**
   * The members the types name, reached from `roots` (name → shape) through
   * objects, arrays and the nullable alternatives, that no checked value held.
   */
  unheld(roots) {
    const expected = new Set();
    const seen = new Set();
    const walk = (shape, path) => {
      if (seen.has(shape)) return;
      if (shape.kind === "array") return walk(shape.of, `${path}[]`);
      if (shape.kind === "union") {
        // Only "X | null": the other alternatives are what the engine may send, not what it must.
        const real = shape.of.filter((each) => each.kind !== "null");
        if (real.length === 1) walk(real[0], path);
        return;
      }
      if (shape.kind !== "object") return;
      seen.add(shape);
      const owner = ownerOf(shape, path);
      for (const [name, member] of Object.entries(shape.members)) {
        if (!member.seedless) expected.add(`${owner}.${name}`);
        walk(member.shape, `${path}.${name}`);
      }
    };
    for (const [name, shape] of Object.entries(roots)) walk(shape, name);
    return [...expected].filter((entry) => !this.held.has(entry) && !this.lacked.has(entry));
  }
}

function fitsShape(value, shape, path, faults, held, lacked = new Set()) {
  switch (shape.kind) {
    case "any":
      return true;
    case "string":
      if (typeof value === "string" && (!shape.values || shape.values.includes(value))) return true;
      break;
    case "number":
    case "boolean":
      if (typeof value === shape.kind) return true;
      break;
    case "null":
      if (value === null) return true;
      break;
    case "array":
      if (!Array.isArray(value)) break;
      return value.map((element, index) => fitsShape(element, shape.of, `${path}[${index}]`, faults, held, lacked)).every(Boolean);
    case "object": {
      if (value === null || typeof value !== "object" || Array.isArray(value)) break;
      const owner = ownerOf(shape, path);
      let fits = true;
      for (const [name, member] of Object.entries(shape.members)) {
        if (!Object.hasOwn(value, name)) {
          if (!member.optional) {
            faults.push(`${path}.${name} is missing (${owner} names it)`);
            lacked.add(`${owner}.${name}`);
            fits = false;
          }
          continue;
        }
        held.add(`${owner}.${name}`);
        fits = fitsShape(value[name], member.shape, `${path}.${name}`, faults, held, lacked) && fits;
      }
      return fits;
    }
    case "union": {
      // The first alternative that fits takes the value. Of one that does
      // not, the faults inside it are said when it alone is of the value's
      // JSON type (an object where "X | null" is named); else the value's type.
      const tried = [];
      for (const alternative of shape.of) {
        const attempt = { faults: [], held: new Set(), lacked: new Set() };
        if (fitsShape(value, alternative, path, attempt.faults, attempt.held, attempt.lacked)) {
          for (const entry of attempt.held) held.add(entry);
          return true;
        }
        if (kindOf(alternative) === jsonType(value)) tried.push(attempt);
      }
      if (tried.length === 1) {
        faults.push(...tried[0].faults);
        for (const entry of tried[0].lacked) lacked.add(entry);
        return false;
      }
      break;
    }
  }
  const shown = shape.kind === "string" && shape.values && typeof value === "string" ? JSON.stringify(value) : jsonType(value);
  faults.push(`${path} is ${shown}; the types say ${describe(shape)}`);
  return false;
}
