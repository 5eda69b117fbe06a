package main

// The server's certificate, in the kinds a client meets: signed by a CA of
// the run that no system store holds (the default; its PEM can be written
// out for a client to trust), self-signed, for another name (-cert-hosts),
// expired, and a key kept in a file so that two runs present the same key,
// or a new one. Every handshake is counted, so that a test can tell a
// connection refused during the handshake from one that carried requests.

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"io/fs"
	"math/big"
	"net"
	"os"
	"strings"
	"sync"
	"time"
)

type tlsOptions struct {
	kind    string // "ca", "self-signed" or "expired"
	keyFile string // the server key's PEM: read when present, else made and written
	certOut string // file for the server certificate (PEM)
}

func (t *tlsOptions) register() {
	flag.StringVar(&t.kind, "cert", "ca", "server certificate: ca (signed by the run's CA), self-signed or expired (signed by the CA, ended a day ago)")
	flag.StringVar(&t.keyFile, "key-file", "", "server key (PEM): read when the file exists, else made and written there")
	flag.StringVar(&t.certOut, "cert-out", "", "file for the server certificate (PEM)")
}

// serverKey reads the key of keyFile, or makes one (and writes it there
// when keyFile is set).
func serverKey(keyFile string) (*ecdsa.PrivateKey, error) {
	if keyFile != "" {
		data, err := os.ReadFile(keyFile)
		if err == nil {
			block, _ := pem.Decode(data)
			if block == nil {
				return nil, fmt.Errorf("%s holds no PEM block", keyFile)
			}
			return x509.ParseECPrivateKey(block.Bytes)
		}
		if !errors.Is(err, fs.ErrNotExist) {
			return nil, err
		}
	}
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil || keyFile == "" {
		return key, err
	}
	der, err := x509.MarshalECPrivateKey(key)
	if err != nil {
		return nil, err
	}
	return key, os.WriteFile(keyFile, pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: der}), 0600)
}

// makeTLS generates a CA and a server certificate of the kind asked for,
// for the given host names and IP addresses. The CA's PEM goes to caOut
// when it is set, so that a client can be told to trust it (for a
// self-signed certificate too, which that CA then did not sign).
func makeTLS(hosts []string, caOut string, t tlsOptions) (*tls.Config, error) {
	now := time.Now()
	caKey, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, err
	}
	caTemplate := &x509.Certificate{
		SerialNumber:          big.NewInt(1),
		Subject:               pkix.Name{CommonName: "vsim test CA", Organization: []string{"Ostrel tests"}},
		NotBefore:             now.Add(-time.Hour),
		NotAfter:              now.Add(24 * time.Hour),
		KeyUsage:              x509.KeyUsageCertSign | x509.KeyUsageCRLSign,
		BasicConstraintsValid: true,
		IsCA:                  true,
	}
	caDER, err := x509.CreateCertificate(rand.Reader, caTemplate, caTemplate, &caKey.PublicKey, caKey)
	if err != nil {
		return nil, err
	}
	ca, err := x509.ParseCertificate(caDER)
	if err != nil {
		return nil, err
	}

	key, err := serverKey(t.keyFile)
	if err != nil {
		return nil, err
	}
	leaf := &x509.Certificate{
		SerialNumber: big.NewInt(now.UnixNano()),
		Subject:      pkix.Name{CommonName: strings.TrimSpace(hosts[0]), Organization: []string{"Ostrel tests"}},
		NotBefore:    now.Add(-time.Hour),
		NotAfter:     now.Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	for _, h := range hosts {
		h = strings.TrimSpace(h)
		if h == "" {
			continue
		}
		if ip := net.ParseIP(h); ip != nil {
			leaf.IPAddresses = append(leaf.IPAddresses, ip)
		} else {
			leaf.DNSNames = append(leaf.DNSNames, h)
		}
	}
	parent, signer := ca, caKey
	switch t.kind {
	case "ca":
	case "expired":
		leaf.NotBefore = now.Add(-30 * 24 * time.Hour)
		leaf.NotAfter = now.Add(-24 * time.Hour)
	case "self-signed":
		// As an ESXi host makes its own: issuer and subject are one.
		parent, signer = leaf, key
	default:
		return nil, fmt.Errorf("-cert must be ca, self-signed or expired, not %q", t.kind)
	}
	leafDER, err := x509.CreateCertificate(rand.Reader, leaf, parent, &key.PublicKey, signer)
	if err != nil {
		return nil, err
	}
	chain := [][]byte{leafDER, caDER}
	if t.kind == "self-signed" {
		chain = [][]byte{leafDER}
	}

	if caOut != "" {
		data := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: caDER})
		if err := os.WriteFile(caOut, data, 0644); err != nil {
			return nil, err
		}
	}
	if t.certOut != "" {
		data := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: leafDER})
		if err := os.WriteFile(t.certOut, data, 0644); err != nil {
			return nil, err
		}
	}
	config := &tls.Config{
		Certificates: []tls.Certificate{{Certificate: chain, PrivateKey: key}},
	}
	// The per-connection copies of handshakeWatch must resume one another's
	// sessions, as the one configuration would.
	if _, err := rand.Read(config.SessionTicketKey[:]); err != nil {
		return nil, err
	}
	return config, nil
}

// handshakeWatch counts the TLS handshakes of the connections that carried
// no inspection request: those begun (a ClientHello came), those the client
// went through (it accepted the certificate and sent its last flight), and
// their requests. A client that refuses the certificate ends the handshake
// before the second count; a client whose pinned key does not match ends
// the connection after it, with no request.
type handshakeWatch struct {
	mu    sync.Mutex
	conns map[string]*connRecord // by the client's address and port
}

type connRecord struct {
	hello      bool
	done       bool
	requests   int
	inspection bool // it carried a request of /vsim/
}

// The server's one watch.
var handshakes handshakeWatch

// hook makes config count each handshake: every connection is served by a
// copy of config that knows the client's address.
func (w *handshakeWatch) hook(config *tls.Config) {
	w.conns = map[string]*connRecord{}
	config.GetConfigForClient = func(hello *tls.ClientHelloInfo) (*tls.Config, error) {
		addr := hello.Conn.RemoteAddr().String()
		w.note(addr, func(c *connRecord) { c.hello = true })
		own := config.Clone()
		own.GetConfigForClient = nil
		own.VerifyConnection = func(tls.ConnectionState) error {
			w.note(addr, func(c *connRecord) { c.done = true })
			return nil
		}
		return own, nil
	}
}

func (w *handshakeWatch) note(addr string, f func(*connRecord)) {
	w.mu.Lock()
	defer w.mu.Unlock()
	c := w.conns[addr]
	if c == nil {
		c = &connRecord{}
		w.conns[addr] = c
	}
	f(c)
}

// request notes a request of the connection from addr.
func (w *handshakeWatch) request(addr string, inspection bool) {
	w.note(addr, func(c *connRecord) {
		c.requests++
		c.inspection = c.inspection || inspection
	})
}

// counts is what /vsim/tls shows.
func (w *handshakeWatch) counts() map[string]int {
	w.mu.Lock()
	defer w.mu.Unlock()
	out := map[string]int{"hellos": 0, "handshakes": 0, "requests": 0}
	for _, c := range w.conns {
		if c.inspection {
			continue
		}
		if c.hello {
			out["hellos"]++
		}
		if c.done {
			out["handshakes"]++
		}
		out["requests"] += c.requests
	}
	return out
}
