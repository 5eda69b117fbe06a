package main

import (
	"bytes"
	"fmt"
	"net/http"
	"reflect"

	"github.com/vmware/govmomi/vim25/types"
	"github.com/vmware/govmomi/vim25/xml"
)

// The answers written here have the same shape as the simulator's own: the
// same envelope with its four namespace declarations, the result element in
// the urn:vim25 namespace, and fault details named "{Type}Fault" with an
// xsi:type attribute.

const envelopeStart = `<?xml version="1.0" encoding="UTF-8"?>` + "\n" +
	`<soapenv:Envelope xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/"` +
	` xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"` +
	` xmlns:xsd="http://www.w3.org/2001/XMLSchema"` +
	` xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>`

const envelopeEnd = `</soapenv:Body></soapenv:Envelope>`

// writeResult answers a call with its result element, for example
// &types.RebootGuestResponse{}, whose type name is the element's name.
func writeResult(w http.ResponseWriter, res interface{}) {
	var buf bytes.Buffer
	enc := xml.NewEncoder(&buf)
	start := xml.StartElement{Name: xml.Name{Space: "urn:vim25", Local: reflect.TypeOf(res).Elem().Name()}}
	if err := enc.EncodeElement(res, start); err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return
	}
	_ = enc.Flush()
	writeEnvelope(w, http.StatusOK, buf.Bytes())
}

// writeRaw answers with a result element whose inner XML is given.
func writeRaw(w http.ResponseWriter, element string, inner []byte) {
	var buf bytes.Buffer
	fmt.Fprintf(&buf, `<%s xmlns="urn:vim25">`, element)
	buf.Write(inner)
	fmt.Fprintf(&buf, `</%s>`, element)
	writeEnvelope(w, http.StatusOK, buf.Bytes())
}

func writeEnvelope(w http.ResponseWriter, status int, body []byte) {
	w.Header().Set("Content-Type", "text/xml; charset=utf-8")
	w.WriteHeader(status)
	_, _ = w.Write([]byte(envelopeStart))
	_, _ = w.Write(body)
	_, _ = w.Write([]byte(envelopeEnd))
}

// writeFault answers with a SOAP fault (HTTP 500) carrying the fault object.
func writeFault(w http.ResponseWriter, msg string, fault types.BaseMethodFault) {
	kind := reflect.TypeOf(fault).Elem().Name()
	var buf bytes.Buffer
	buf.WriteString(`<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>`)
	_ = xml.EscapeText(&buf, []byte(msg))
	buf.WriteString(`</faultstring><detail>`)
	enc := xml.NewEncoder(&buf)
	start := xml.StartElement{
		Name: xml.Name{Local: kind + "Fault"},
		Attr: []xml.Attr{
			{Name: xml.Name{Local: "xmlns"}, Value: "urn:vim25"},
			{Name: xml.Name{Local: "xsi:type"}, Value: kind},
		},
	}
	if err := enc.EncodeElement(fault, start); err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return
	}
	_ = enc.Flush()
	buf.WriteString(`</detail></soapenv:Fault>`)
	writeEnvelope(w, http.StatusInternalServerError, buf.Bytes())
}

// notAuthenticated is what the simulator answers to a call without a valid
// session: an empty faultstring.
func writeNotAuthenticated(w http.ResponseWriter, this types.ManagedObjectReference) {
	writeFault(w, "", &types.NotAuthenticated{NoPermission: types.NoPermission{Object: this, PrivilegeId: "System.View"}})
}
