package main

import (
	"bytes"
	"context"
	"io"
	"log"
	"net/http"
	"strings"
	"sync"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// extensions sits in front of the simulator's HTTP handler: it watches the
// SOAP calls (sessions, call counts), answers the calls the simulator lacks or
// gets wrong for our purposes, and serves the inspection API under /vsim/.
type extensions struct {
	o   *options
	inv *inventory

	mu        sync.Mutex
	sessions  []sessionRecord // logged in now, in log-in order
	events    []eventRecord
	calls     map[string]int
	total     int
	trace     []callRecord
	reboots   []rebootRecord
	clones    []cloneRecord
	pages     map[string]*pendingPages // RetrievePropertiesEx tokens
	continues int                      // ContinueRetrievePropertiesEx calls so far
	ipNext    int
	ipPool    []string
	guests    map[types.ManagedObjectReference]string // machines given guest addresses
	reserved  map[types.ManagedObjectReference]string // clones left powered off: the address taken for each
	macNext   int
	tokenNext int

	customizations map[types.ManagedObjectReference]*customizationRecord // customized clones
	vmEvents       []types.BaseEvent                                     // machines' events, in order
	eventKey       int32

	schemaChecked    int            // request bodies checked against the schema
	schemaMethods    map[string]int // of those, per method
	schemaViolations []schemaViolation

	cloneMu sync.Mutex // one simulator clone at a time (see cloneNow)

	hooks sync.WaitGroup
}

type sessionRecord struct {
	Key        string    `json:"key"`
	User       string    `json:"user"`
	LoginTime  time.Time `json:"login_time"`
	LastActive time.Time `json:"last_active"`
}

type eventRecord struct {
	Seq     int       `json:"seq"`
	Event   string    `json:"event"` // Login, LoginFailed, Logout or Expired
	User    string    `json:"user"`
	Session string    `json:"session,omitempty"`
	Time    time.Time `json:"time"`
}

// cloneRecord is one CloneVM_Task as /vsim/clones shows it: from the call
// to the end of its task.
type cloneRecord struct {
	Name  string `json:"name"`
	Start int64  `json:"start_ns"` // Unix time in nanoseconds
	End   int64  `json:"end_ns"`   // 0 while the task runs
	State string `json:"state"`    // running, success or error
}

type rebootRecord struct {
	Name string    `json:"name"`
	IP   string    `json:"ip"`
	Time time.Time `json:"time"`
}

func newExtensions(o *options, inv *inventory) *extensions {
	e := &extensions{
		o:        o,
		inv:      inv,
		calls:    map[string]int{},
		pages:    map[string]*pendingPages{},
		guests:   map[types.ManagedObjectReference]string{},
		reserved: map[types.ManagedObjectReference]string{},

		customizations: map[types.ManagedObjectReference]*customizationRecord{},

		schemaMethods: map[string]int{},
	}
	for _, ip := range strings.Split(o.ipPool, ",") {
		if ip = strings.TrimSpace(ip); ip != "" {
			e.ipPool = append(e.ipPool, ip)
		}
	}
	if o.sessionIdle > 0 {
		go e.expireSessions()
	}
	return e
}

// touch notes a call of a session.
func (e *extensions) touch(key string) {
	if key == "" {
		return
	}
	e.mu.Lock()
	for i := range e.sessions {
		if e.sessions[i].Key == key {
			e.sessions[i].LastActive = time.Now().UTC()
		}
	}
	e.mu.Unlock()
}

// expireSessions ends sessions idle for -session-idle, in the simulator too
// (through TerminateSession), so that their later calls are refused.
func (e *extensions) expireSessions() {
	for range time.Tick(50 * time.Millisecond) {
		var expired []sessionRecord
		e.mu.Lock()
		kept := e.sessions[:0]
		for _, s := range e.sessions {
			if time.Since(s.LastActive) > e.o.sessionIdle {
				expired = append(expired, s)
			} else {
				kept = append(kept, s)
			}
		}
		e.sessions = kept
		e.mu.Unlock()
		for _, s := range expired {
			_, err := methods.TerminateSession(context.Background(), e.inv.client, &types.TerminateSession{
				This: *e.inv.model.ServiceContent.SessionManager, SessionId: []string{s.Key},
			})
			if err != nil {
				log.Printf("ending session %s: %v", s.Key, err)
			}
			e.event("Expired", s.User, s.Key)
		}
	}
}

// recorder buffers the simulator's answer so that it can be inspected and,
// for paged results, rewritten before it goes out.
type recorder struct {
	header http.Header
	status int
	body   bytes.Buffer
}

func (r *recorder) Header() http.Header         { return r.header }
func (r *recorder) WriteHeader(status int)      { r.status = status }
func (r *recorder) Write(p []byte) (int, error) { return r.body.Write(p) }

func (e *extensions) wrap(inner http.Handler) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		handshakes.request(r.RemoteAddr, strings.HasPrefix(r.URL.Path, "/vsim/"))
		if strings.HasPrefix(r.URL.Path, "/vsim/") {
			e.inspect(w, r)
			return
		}
		if r.Method != http.MethodPost || !strings.HasPrefix(r.URL.Path, "/sdk") {
			inner.ServeHTTP(w, r)
			return
		}
		body, err := io.ReadAll(r.Body)
		_ = r.Body.Close()
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return
		}
		if !e.conforms(w, body) {
			return
		}
		defer handled(time.Now())
		method, err := simulator.UnmarshalBody(types.TypeFunc(), body)
		if err != nil {
			// Let the simulator answer with its own fault.
			method = nil
		}
		e.touch(sessionKey(r))
		if method != nil {
			e.count(r, method)
			if e.intercept(w, r, method) {
				return
			}
		}
		r.Body = io.NopCloser(bytes.NewReader(body))
		rec := &recorder{header: w.Header(), status: http.StatusOK}
		inner.ServeHTTP(rec, r)
		out := rec.body.Bytes()
		if method != nil {
			out = e.after(r, method, rec, out)
		}
		w.WriteHeader(rec.status)
		_, _ = w.Write(out)
	})
}

// conforms checks a request body against the schema, as a real server's
// deserializer does, and counts it. A body that breaks the schema is
// recorded and refused with InvalidRequest, which is what a real server
// answers; the simulator never sees it.
func (e *extensions) conforms(w http.ResponseWriter, body []byte) bool {
	method, problems := checkRequest(body)
	e.mu.Lock()
	e.schemaChecked++
	e.schemaMethods[method]++
	seq := e.schemaChecked
	if len(problems) > 0 {
		e.schemaViolations = append(e.schemaViolations, schemaViolation{Seq: seq, Method: method, Problems: problems})
	}
	e.mu.Unlock()
	if len(problems) == 0 {
		return true
	}
	log.Printf("request %d (%s) breaks the schema: %s", seq, method, strings.Join(problems, "; "))
	writeFault(w, strings.Join(problems, "\n"), &types.InvalidRequest{})
	return false
}

// traceLimit bounds the call log (a 10,000-machine benchmark makes many calls).
const traceLimit = 100000

// callRecord is one SOAP call as /vsim/trace shows it.
type callRecord struct {
	Seq     int       `json:"seq"`
	Time    time.Time `json:"time"`
	Method  string    `json:"method"`
	This    string    `json:"this"`
	Arg     string    `json:"arg,omitempty"` // the new name or path of calls that make something, a paging call's token
	Session string    `json:"session,omitempty"`
	Proto   string    `json:"proto"` // "HTTP/1.1", "HTTP/2.0"
	Conn    string    `json:"conn"`  // the client's address and port: one per connection
}

func (e *extensions) count(r *http.Request, m *simulator.Method) {
	rec := callRecord{Time: time.Now().UTC(), Method: m.Name, This: m.This.Value, Session: sessionKey(r),
		Proto: r.Proto, Conn: r.RemoteAddr}
	switch req := m.Body.(type) {
	case *types.CloneVM_Task:
		rec.Arg = req.Name
	case *types.CreateVM_Task:
		rec.Arg = req.Config.Name
	case *types.MakeDirectory:
		rec.Arg = req.Name
	case *types.CopyVirtualDisk_Task:
		rec.Arg = req.DestName
	case *types.DeleteDatastoreFile_Task:
		rec.Arg = req.Name
	case *types.ContinueRetrievePropertiesEx:
		rec.Arg = req.Token
	case *types.CancelRetrievePropertiesEx:
		rec.Arg = req.Token
	}
	e.mu.Lock()
	e.calls[m.Name]++
	e.total++
	rec.Seq = e.total
	if len(e.trace) < traceLimit {
		e.trace = append(e.trace, rec)
	}
	e.mu.Unlock()
}

func sessionKey(r *http.Request) string {
	if c, err := r.Cookie(soap.SessionCookieName); err == nil {
		return c.Value
	}
	return ""
}

// after looks at a call the simulator answered: it records log-ins and
// log-outs, and pages large property results.
func (e *extensions) after(r *http.Request, method *simulator.Method, rec *recorder, out []byte) []byte {
	status := rec.status
	switch method.Name {
	case "Login":
		req, _ := method.Body.(*types.Login)
		user := ""
		if req != nil {
			user = req.UserName
		}
		if status != http.StatusOK {
			e.event("LoginFailed", user, "")
			return out
		}
		key := ""
		for _, c := range (&http.Response{Header: rec.header}).Cookies() {
			if c.Name == soap.SessionCookieName {
				key = c.Value
			}
		}
		e.mu.Lock()
		now := time.Now().UTC()
		e.sessions = append(e.sessions, sessionRecord{Key: key, User: user, LoginTime: now, LastActive: now})
		e.mu.Unlock()
		e.event("Login", user, key)
	case "Logout":
		if status != http.StatusOK {
			return out
		}
		key := sessionKey(r)
		user := ""
		e.mu.Lock()
		for i, s := range e.sessions {
			if s.Key == key {
				user = s.User
				e.sessions = append(e.sessions[:i], e.sessions[i+1:]...)
				break
			}
		}
		for t, p := range e.pages {
			if p.session == key {
				delete(e.pages, t)
			}
		}
		e.mu.Unlock()
		e.event("Logout", user, key)
	case "CreateVM_Task":
		if status == http.StatusOK {
			e.unsetGeneratedMACs(out)
		}
	case "PowerOnVM_Task":
		if status == http.StatusOK {
			e.generateMACsAtPowerOn(method.This)
			e.powerOnAfter(method.This)
		}
	case "Destroy_Task", "UnregisterVM":
		if status == http.StatusOK && method.This.Type == "VirtualMachine" {
			forgetInRules(method.This)
		}
	case "RetrievePropertiesEx":
		if status == http.StatusOK {
			if e.o.explicitTypes {
				out = explicitTypes(out)
			}
			if e.o.reverseAnswers {
				out = reverseObjects(out)
			}
			return e.firstPage(r, method, out)
		}
	}
	return out
}

func (e *extensions) event(kind, user, key string) {
	e.mu.Lock()
	e.events = append(e.events, eventRecord{
		Seq: len(e.events) + 1, Event: kind, User: user, Session: key, Time: time.Now().UTC(),
	})
	e.mu.Unlock()
	log.Printf("%s user=%q session=%s", kind, user, key)
}

// shutdown waits briefly for hooks still running.
func (e *extensions) shutdown() {
	done := make(chan struct{})
	go func() { e.hooks.Wait(); close(done) }()
	select {
	case <-done:
	case <-time.After(2 * time.Second):
	}
}

// explicitTypes has each device list of a property answer carry xsi:type on
// simple values, which a server may write on any element: every device's
// key as xsd:int, under a prefix for the XML Schema namespace declared on
// the key itself, and every file name as xsd:string. The simulator declares
// the schema-instance namespace as "XMLSchema-instance" on each <val>.
func explicitTypes(out []byte) []byte {
	const marker = "<name>config.hardware.device</name>"
	var b bytes.Buffer
	for {
		i := bytes.Index(out, []byte(marker))
		if i < 0 {
			break
		}
		end := bytes.Index(out[i:], []byte("</val>"))
		if end < 0 {
			break
		}
		end += i
		span := out[i:end]
		span = bytes.ReplaceAll(span, []byte("<key>"),
			[]byte(`<key xmlns:s="http://www.w3.org/2001/XMLSchema" XMLSchema-instance:type="s:int">`))
		span = bytes.ReplaceAll(span, []byte("<fileName>"), []byte(`<fileName XMLSchema-instance:type="xsd:string">`))
		b.Write(out[:i])
		b.Write(span)
		out = out[end:]
	}
	b.Write(out)
	return b.Bytes()
}

// reverseObjects lists the objects of a RetrievePropertiesEx answer in the
// reverse order.
func reverseObjects(out []byte) []byte {
	start, end, objs := splitObjects(out)
	if len(objs) < 2 {
		return out
	}
	var b bytes.Buffer
	b.Write(out[:start])
	for i := len(objs) - 1; i >= 0; i-- {
		b.Write(objs[i])
	}
	b.Write(out[end:])
	return b.Bytes()
}
