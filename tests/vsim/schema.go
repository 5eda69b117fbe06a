package main

import (
	"bytes"
	"encoding/base64"
	"encoding/xml"
	"fmt"
	"io"
	"reflect"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/vmware/govmomi/vim25/types"
)

// A real server deserializes every request strictly against the vim25
// schema; the simulator's decoder takes almost anything. checkRequest reads a
// request body the strict way, with the schema as govmomi's generated types
// carry it:
//
//   - a struct's fields, embedded base types first, are the xsd:sequence of
//     its type: elements come in that order, a slice field may repeat;
//   - an element that no field names is unknown;
//   - a field without omitempty that is neither a pointer nor a slice is
//     required (an element), an attribute field without omitempty likewise
//     (the type of a ManagedObjectReference);
//   - an xsi:type value resolves through the namespace prefixes in scope to
//     a type of urn:vim25 or of XML Schema that fits the field: the field's
//     own type or one derived from it, an implementation of an interface
//     field, anything for xsd:anyType;
//   - simple values (booleans, numbers, dateTime, base64Binary) parse.
//
// It answers the method's name and every violation found.

const (
	nsVim25  = "urn:vim25"
	nsXSD    = "http://www.w3.org/2001/XMLSchema"
	nsXSI    = "http://www.w3.org/2001/XMLSchema-instance"
	nsSoap   = "http://schemas.xmlsoap.org/soap/envelope/"
	nsXMLNS  = "http://www.w3.org/2000/xmlns/"
	nsXMLPfx = "http://www.w3.org/XML/1998/namespace"
)

// The XML Schema types a request may name in xsi:type, with the Go type
// govmomi decodes each into.
var xsdTypes = map[string]reflect.Type{
	"string":       reflect.TypeOf(""),
	"boolean":      reflect.TypeOf(false),
	"byte":         reflect.TypeOf(int8(0)),
	"short":        reflect.TypeOf(int16(0)),
	"int":          reflect.TypeOf(int32(0)),
	"long":         reflect.TypeOf(int64(0)),
	"float":        reflect.TypeOf(float32(0)),
	"double":       reflect.TypeOf(float64(0)),
	"dateTime":     reflect.TypeOf(time.Time{}),
	"base64Binary": reflect.TypeOf([]byte(nil)),
	"anyURI":       reflect.TypeOf(""),
	"anyType":      reflect.TypeOf((*types.AnyType)(nil)).Elem(),
}

var (
	anyType  = reflect.TypeOf((*types.AnyType)(nil)).Elem()
	timeType = reflect.TypeOf(time.Time{})
	moRef    = reflect.TypeOf(types.ManagedObjectReference{})
)

// node is one element of a request, names as written (prefix in Space).
type node struct {
	name   xml.Name
	attrs  []xml.Attr
	kids   []*node
	text   strings.Builder
	parent *node
	decls  map[string]string // prefix ("" for the default) → namespace
}

func (n *node) lookup(prefix string) (string, bool) {
	switch prefix {
	case "xml":
		return nsXMLPfx, true
	case "xmlns":
		return nsXMLNS, true
	}
	for e := n; e != nil; e = e.parent {
		if ns, ok := e.decls[prefix]; ok {
			return ns, ns != "" || prefix == ""
		}
	}
	return "", prefix == ""
}

func parseTree(body []byte) (*node, error) {
	d := xml.NewDecoder(bytes.NewReader(body))
	var root, cur *node
	for {
		tok, err := d.RawToken()
		if err == io.EOF {
			break
		}
		if err != nil {
			return nil, err
		}
		switch t := tok.(type) {
		case xml.StartElement:
			n := &node{name: t.Name, parent: cur, decls: map[string]string{}}
			for _, a := range t.Attr {
				switch {
				case a.Name.Space == "" && a.Name.Local == "xmlns":
					n.decls[""] = a.Value
				case a.Name.Space == "xmlns":
					n.decls[a.Name.Local] = a.Value
				default:
					n.attrs = append(n.attrs, a)
				}
			}
			if cur == nil {
				if root != nil {
					return nil, fmt.Errorf("more than one document element")
				}
				root = n
			} else {
				cur.kids = append(cur.kids, n)
			}
			cur = n
		case xml.EndElement:
			if cur == nil {
				return nil, fmt.Errorf("unbalanced end tag %s", t.Name.Local)
			}
			cur = cur.parent
		case xml.CharData:
			if cur != nil {
				cur.text.Write(t)
			}
		}
	}
	if root == nil || cur != nil {
		return nil, fmt.Errorf("incomplete document")
	}
	return root, nil
}

// schemaField is one element or attribute of a data object's sequence.
type schemaField struct {
	name     string
	typ      reflect.Type
	required bool
	attr     bool
	chardata bool
}

var fieldCache sync.Map // reflect.Type → []schemaField

// fieldsOf lists a struct's fields in sequence order, the embedded base
// types' fields first.
func fieldsOf(t reflect.Type) []schemaField {
	if v, ok := fieldCache.Load(t); ok {
		return v.([]schemaField)
	}
	var out []schemaField
	for i := 0; i < t.NumField(); i++ {
		f := t.Field(i)
		tag := f.Tag.Get("xml")
		if f.Anonymous && tag == "" && f.Type.Kind() == reflect.Struct {
			out = append(out, fieldsOf(f.Type)...)
			continue
		}
		if tag == "-" || f.PkgPath != "" {
			continue
		}
		parts := strings.Split(tag, ",")
		sf := schemaField{name: parts[0], typ: f.Type}
		omit := false
		for _, p := range parts[1:] {
			switch p {
			case "omitempty":
				omit = true
			case "attr":
				sf.attr = true
			case "chardata":
				sf.chardata = true
			}
		}
		if sf.name == "" && !sf.chardata {
			sf.name = f.Name
		}
		k := f.Type.Kind()
		sf.required = !omit && !sf.chardata && k != reflect.Ptr && k != reflect.Slice
		out = append(out, sf)
	}
	fieldCache.Store(t, out)
	return out
}

type checker struct {
	problems []string
}

func (c *checker) add(format string, args ...interface{}) {
	c.problems = append(c.problems, fmt.Sprintf(format, args...))
}

// The XML Schema name of each Go type that stands for one.
var xsdNames = map[reflect.Type]string{}

func init() {
	for name, t := range xsdTypes {
		if name != "anyURI" { // a string too; string is its name
			xsdNames[t] = "xsd:" + name
		}
	}
}

// typeName names a Go type as the schema does.
func typeName(t reflect.Type) string {
	if name, ok := xsdNames[t]; ok {
		return name
	}
	if t.Name() != "" {
		return t.Name()
	}
	return t.String()
}

// checkRequest checks one request body. method is "" when the body names
// none.
func checkRequest(body []byte) (method string, problems []string) {
	c := &checker{}
	root, err := parseTree(body)
	if err != nil {
		return "", []string{"The request is not well-formed XML: " + err.Error()}
	}
	ns, local, ok := c.elementName(root, "")
	if !ok || ns != nsSoap || local != "Envelope" {
		return "", append(c.problems, "The document element is not a SOAP envelope")
	}
	var bodyNode *node
	for i, k := range root.kids {
		kns, klocal, _ := c.elementName(k, "Envelope")
		switch {
		case kns == nsSoap && klocal == "Header" && i == 0:
		case kns == nsSoap && klocal == "Body" && bodyNode == nil:
			bodyNode = k
		default:
			c.add("Unexpected element %s in the SOAP envelope", k.name.Local)
		}
	}
	if bodyNode == nil {
		return "", append(c.problems, "The SOAP envelope has no body")
	}
	if len(bodyNode.kids) != 1 {
		return "", append(c.problems, fmt.Sprintf("The SOAP body holds %d elements, not one method", len(bodyNode.kids)))
	}
	m := bodyNode.kids[0]
	mns, mlocal, _ := c.elementName(m, "Body")
	method = mlocal
	t, found := types.TypeFunc()(mlocal)
	if mns != nsVim25 || !found || t.Kind() != reflect.Struct || !isMethod(t) {
		c.add("Unknown method %s in namespace %q", mlocal, mns)
		return method, c.problems
	}
	c.checkStruct(m, t, mlocal)
	return method, c.problems
}

// isMethod tells a method's request type from a data object: its first
// field is the managed object it is called on.
func isMethod(t reflect.Type) bool {
	return t.NumField() > 0 && strings.Split(t.Field(0).Tag.Get("xml"), ",")[0] == "_this"
}

// elementName resolves an element's name through the declarations in scope.
func (c *checker) elementName(n *node, path string) (ns, local string, ok bool) {
	ns, ok = n.lookup(n.name.Space)
	if !ok {
		c.add("Undeclared namespace prefix %q of element %s (at %s)", n.name.Space, n.name.Local, path)
	}
	return ns, n.name.Local, ok
}

// xsiType returns the element's xsi:type resolved, if it has one.
func (c *checker) xsiType(n *node, path string) (reflect.Type, string, bool) {
	for _, a := range n.attrs {
		if a.Name.Space == "" {
			continue
		}
		ans, ok := n.lookup(a.Name.Space)
		if !ok || ans != nsXSI || a.Name.Local != "type" {
			continue
		}
		value := strings.TrimSpace(a.Value)
		prefix, local := "", value
		if i := strings.IndexByte(value, ':'); i >= 0 {
			prefix, local = value[:i], value[i+1:]
		}
		tns, ok := n.lookup(prefix)
		if !ok {
			c.add("Unable to resolve type %q: prefix %q is not declared (at %s)", value, prefix, path)
			return nil, value, true
		}
		switch tns {
		case nsVim25:
			if t, found := types.TypeFunc()(local); found && !isMethod(t) {
				return t, value, true
			}
		case nsXSD:
			if t, found := xsdTypes[local]; found {
				return t, value, true
			}
		}
		c.add("Unable to resolve type %q: no type %s in namespace %q (at %s)", value, local, tns, path)
		return nil, value, true
	}
	return nil, "", false
}

// derives reports whether struct type t is base or extends it.
func derives(t, base reflect.Type) bool {
	for t.Kind() == reflect.Struct {
		if t == base {
			return true
		}
		if t.NumField() == 0 || !t.Field(0).Anonymous {
			return false
		}
		t = t.Field(0).Type
	}
	return false
}

// fits reports whether a value of type t may stand where declared is asked.
func fits(t, declared reflect.Type) bool {
	switch {
	case declared == anyType:
		return true
	case declared.Kind() == reflect.Interface:
		return t.Kind() == reflect.Struct && reflect.PtrTo(t).Implements(declared)
	case declared.Kind() == reflect.Struct:
		return derives(t, declared)
	case declared.Kind() == reflect.Slice:
		return t.Kind() == reflect.Slice && t.Elem().Kind() == declared.Elem().Kind()
	}
	// Simple types: an enumeration is a restriction of xsd:string.
	return t.Kind() == declared.Kind()
}

// checkValue checks one element standing for a value of the declared type.
func (c *checker) checkValue(n *node, declared reflect.Type, path string) {
	for declared.Kind() == reflect.Ptr {
		declared = declared.Elem()
	}
	t, written, has := c.xsiType(n, path)
	if has && t == nil {
		return // reported
	}
	switch {
	case has && !fits(t, declared):
		c.add("Type %s does not fit %s, which holds %s (at %s)", written, path, typeName(declared), path)
		return
	case has:
	case declared == anyType:
		c.add("A value of type xsd:anyType needs its xsi:type (at %s)", path)
		return
	case declared.Kind() == reflect.Interface:
		base, ok := types.TypeFunc()(declared.Name())
		if !ok {
			c.add("A value of %s needs its xsi:type (at %s)", declared.Name(), path)
			return
		}
		t = base
	default:
		t = declared
	}
	c.checkContent(n, t, path)
}

// checkContent checks an element's content against its (resolved) type.
func (c *checker) checkContent(n *node, t reflect.Type, path string) {
	text := strings.TrimSpace(n.text.String())
	if t.Kind() != reflect.Struct || t == timeType {
		if len(n.kids) > 0 {
			c.add("Element %s of a simple type %s holds elements (at %s)", n.name.Local, typeName(t), path)
			return
		}
	}
	bad := func() { c.add("Invalid value for %s of type %s (at %s)", n.name.Local, typeName(t), path) }
	switch t.Kind() {
	case reflect.Struct:
		if t == timeType {
			if _, err := time.Parse(time.RFC3339Nano, text); err != nil {
				if _, err := time.Parse("2006-01-02T15:04:05.999999999", text); err != nil {
					bad()
				}
			}
			return
		}
		c.checkStruct(n, t, path)
	case reflect.Bool:
		if text != "true" && text != "false" && text != "1" && text != "0" {
			bad()
		}
	case reflect.Int8, reflect.Int16, reflect.Int32, reflect.Int64, reflect.Int:
		if _, err := strconv.ParseInt(text, 10, t.Bits()); err != nil {
			bad()
		}
	case reflect.Uint8, reflect.Uint16, reflect.Uint32, reflect.Uint64:
		if _, err := strconv.ParseUint(text, 10, t.Bits()); err != nil {
			bad()
		}
	case reflect.Float32, reflect.Float64:
		if text != "INF" && text != "-INF" && text != "NaN" {
			if _, err := strconv.ParseFloat(text, t.Bits()); err != nil {
				bad()
			}
		}
	case reflect.Slice:
		if t.Elem().Kind() == reflect.Uint8 {
			clean := strings.Map(func(r rune) rune {
				if r == ' ' || r == '\n' || r == '\r' || r == '\t' {
					return -1
				}
				return r
			}, text)
			if _, err := base64.StdEncoding.DecodeString(clean); err != nil {
				bad()
			}
		}
	}
}

// checkStruct checks a data object's attributes and its sequence of elements.
func (c *checker) checkStruct(n *node, t reflect.Type, path string) {
	fields := fieldsOf(t)
	hasText := false
	for _, f := range fields {
		if f.chardata {
			hasText = true
		}
		if !f.attr {
			continue
		}
		found := false
		for _, a := range n.attrs {
			if a.Name.Space == "" && a.Name.Local == f.name {
				found = true
			}
		}
		if !found && f.required {
			c.add("Required attribute %s is missing from %s (at %s)", f.name, typeName(t), path)
		}
	}
	if !hasText && strings.TrimSpace(n.text.String()) != "" {
		c.add("Text in data object of type %s (at %s)", typeName(t), path)
	}

	// The sequence: next is the first field the following element may name.
	next := 0
	seen := map[int]bool{}
	for _, k := range n.kids {
		kns, local, ok := c.elementName(k, path)
		kpath := path + "/" + local
		if !ok {
			continue
		}
		at := -1
		for j, f := range fields {
			if !f.attr && !f.chardata && f.name == local {
				at = j
				break
			}
		}
		switch {
		case kns != nsVim25 || at < 0:
			c.add("Unexpected element %s in data object of type %s (at %s)", local, typeName(t), kpath)
			continue
		case at < next || (seen[at] && !repeats(fields[at].typ)):
			c.add("Element %s is out of the sequence order of data object of type %s (at %s)", local, typeName(t), kpath)
			continue
		}
		for j := next; j < at; j++ {
			if fields[j].required && !seen[j] {
				c.add("Required property %s is missing from data object of type %s (at %s)", fields[j].name, typeName(t), path)
			}
		}
		seen[at] = true
		next = at
		if !repeats(fields[at].typ) {
			next = at + 1
		}
		ft := fields[at].typ
		if repeats(ft) {
			ft = ft.Elem()
		}
		c.checkValue(k, ft, kpath)
	}
	for j := next; j < len(fields); j++ {
		if fields[j].required && !seen[j] && !fields[j].attr {
			c.add("Required property %s is missing from data object of type %s (at %s)", fields[j].name, typeName(t), path)
		}
	}
}

// repeats tells a field that is a repeated element ([]byte is one
// base64Binary value).
func repeats(t reflect.Type) bool {
	return t.Kind() == reflect.Slice && t.Elem().Kind() != reflect.Uint8
}

// schemaViolation is one refused request as /vsim/schema shows it.
type schemaViolation struct {
	Seq      int      `json:"seq"`
	Method   string   `json:"method"`
	Problems []string `json:"problems"`
}
